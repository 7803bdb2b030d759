#include "common/platform/broken_pipe.hpp"

namespace lumo::platform {

void fail_writes_to_closed_pipes() {}  // a write into a closed pipe fails with ERROR_NO_DATA

}  // namespace lumo::platform
