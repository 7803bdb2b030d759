#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/link/link_settings.hpp"
#include "common/link/relay.hpp"

namespace lumo {
namespace {

// A receipt for several messages keeps every line that names a message of a
// valid perch, whatever else the sending home put in it.
TEST(StoredReceipts, KeepOnlyLinesThatNameAMessageOfAPerch) {
  const std::string id(32, 'a');
  const std::string other(32, '5');
  struct Case {
    std::string body;
    std::vector<std::string> recipients;  // in order, each with the home
  };
  const std::vector<Case> cases = {
      {id + " bob\n", {"bob@desk"}},
      {id + " bob\n" + other + " " + perch_token("a.b") + "\n", {"bob@desk", "a.b@desk"}},
      {id + " bob", {"bob@desk"}},                        // no last newline
      {"\n\n" + id + " bob\n\n", {"bob@desk"}},           // empty lines
      {id + "bob\n", {}},                                 // no space
      {std::string(31, 'a') + " bob\n", {}},              // not a message id
      {std::string(32, 'A') + " bob\n", {}},              // upper-case digits
      {id + " " + "~zz\n", {}},                           // not a perch token
      {id + " \n", {}},                                   // no perch
      {id + " bob extra\n", {}},                          // more than one token
      // runs of one perch, the lines around them good or bad
      {id + " bob\n" + other + " bob\n" + id + " " + perch_token("a.b") + "\n" + other + " bob\n",
       {"bob@desk", "bob@desk", "a.b@desk", "bob@desk"}},
      {id + " ~zz\n" + other + " ~zz\n" + id + " bob\n" + other + " bob\n", {"bob@desk", "bob@desk"}},
      {std::string(31, 'a') + " bob\n" + id + " bob\n", {"bob@desk"}},
      {id + " bob\n" + other + " ~zz\n" + id + " \n", {"bob@desk"}},
      {id + " bob\n" + other + " bob extra\n" + other + " bob\n", {"bob@desk", "bob@desk"}},
  };
  for (const Case& c : cases) {
    const std::vector<ArrivedReceipt> read = receipts_in(c.body, "desk", RemoteState::Stored);
    std::vector<std::string> recipients;
    for (const ArrivedReceipt& one : read) {
      recipients.push_back(one.recipient);
      EXPECT_EQ(one.receipt.state, RemoteState::Stored);
      EXPECT_TRUE(one.message_id == id || one.message_id == other) << one.message_id;
    }
    EXPECT_EQ(recipients, c.recipients) << c.body;
  }
}

}  // namespace
}  // namespace lumo
