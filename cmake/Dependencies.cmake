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

# Every lumo command is a short-lived process, and the shared SQLite library is
# linked with immediate binding: resolving its ~1,600 symbol references cost
# two thirds of what `lumo --version` executed. The archive from the same
# Debian package links in without that cost; LUMO_STATIC_SQLITE=OFF keeps the
# shared library (a distribution that rebuilds on every SQLite update may
# prefer it).
option(LUMO_STATIC_SQLITE "Link SQLite from its static archive when it is installed" ON)
find_library(LUMO_SQLITE_ARCHIVE NAMES libsqlite3.a)
if(LUMO_STATIC_SQLITE AND LUMO_SQLITE_ARCHIVE)
  add_library(lumo_sqlite3_archive STATIC IMPORTED)
  set_target_properties(lumo_sqlite3_archive PROPERTIES
    IMPORTED_LOCATION ${LUMO_SQLITE_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES "${SQLite3_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "m;Threads::Threads;${CMAKE_DL_LIBS}")
  add_library(lumo::sqlite3 ALIAS lumo_sqlite3_archive)
else()
  add_library(lumo::sqlite3 ALIAS SQLite::SQLite3)
endif()
add_library(lumo::json ALIAS nlohmann_json::nlohmann_json)
add_library(lumo::cli11 ALIAS CLI11::CLI11)

# The NATS C client (libnats-dev). Debian ships it as a shared library only,
# which brings OpenSSL and protobuf-c with it at start-up, so nothing in the
# lumo executable links it: only programs that talk to a NATS server do (the
# client's tests). lumo::nats is left undefined where the package is missing.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LUMO_NATS QUIET IMPORTED_TARGET GLOBAL libnats)
endif()
if(LUMO_NATS_FOUND)
  add_library(lumo::nats ALIAS PkgConfig::LUMO_NATS)
endif()

if(LUMO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
