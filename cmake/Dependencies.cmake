# Every dependency is a Debian package; nothing is downloaded or vendored.
# scripts/setup.sh installs the missing ones.
find_package(Threads REQUIRED)

if(WIN32 AND CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()

find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CLI11 REQUIRED)

add_library(lumo::sqlite3 ALIAS SQLite::SQLite3)
add_library(lumo::json ALIAS nlohmann_json::nlohmann_json)
add_library(lumo::cli11 ALIAS CLI11::CLI11)

if(LUMO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
