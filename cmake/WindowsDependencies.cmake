# The Windows cross build links against libraries that scripts/windows-deps.sh
# prepares from Debian's packages inside the build directory; the executables
# are linked statically so that they run on their own.
set(LUMO_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Libraries for the Windows build, made by scripts/windows-deps.sh")

function(lumo_require_dep path)
  if(NOT EXISTS "${LUMO_DEPS_DIR}/${path}")
    message(FATAL_ERROR "${LUMO_DEPS_DIR}/${path} is missing: run scripts/windows-deps.sh first")
  endif()
endfunction()

lumo_require_dep(include/nlohmann/json.hpp)
lumo_require_dep(include/CLI/CLI.hpp)
lumo_require_dep(sqlite/lib/libsqlite3.a)

add_library(lumo_windows_sqlite3 STATIC IMPORTED)
set_target_properties(lumo_windows_sqlite3 PROPERTIES
  IMPORTED_LOCATION "${LUMO_DEPS_DIR}/sqlite/lib/libsqlite3.a"
  INTERFACE_INCLUDE_DIRECTORIES "${LUMO_DEPS_DIR}/sqlite/include")
add_library(lumo::sqlite3 ALIAS lumo_windows_sqlite3)

# nlohmann/json and CLI11 are header-only; the include directory holds only them.
add_library(lumo_windows_headers INTERFACE)
target_include_directories(lumo_windows_headers SYSTEM INTERFACE "${LUMO_DEPS_DIR}/include")
add_library(lumo::json ALIAS lumo_windows_headers)
add_library(lumo::cli11 ALIAS lumo_windows_headers)

set(LUMO_PLATFORM_LIBS ws2_32 iphlpapi advapi32 shell32)

# The compiler's standard library waits on an atomic, where the system has no
# such wait, with a condition variable that now and then misses the wake-up
# (fixed in later releases): a std::stop_callback destroyed just as another
# thread runs it then waits for ever, and with it the thread that asked to
# stop. Its own switch makes std::binary_semaphore, which that wait is made
# of, a semaphore of the threads library instead.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

# The NATS C client with TLS from OpenSSL, both static, for lumo-link alone.
lumo_require_dep(nats/lib/libnats_static.a)
lumo_require_dep(openssl/lib/libssl.a)
add_library(lumo_windows_crypto STATIC IMPORTED)
set_target_properties(lumo_windows_crypto PROPERTIES
  IMPORTED_LOCATION "${LUMO_DEPS_DIR}/openssl/lib/libcrypto.a"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;user32;advapi32")
add_library(lumo_windows_ssl STATIC IMPORTED)
set_target_properties(lumo_windows_ssl PROPERTIES
  IMPORTED_LOCATION "${LUMO_DEPS_DIR}/openssl/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES lumo_windows_crypto)
add_library(lumo_windows_nats STATIC IMPORTED)
set_target_properties(lumo_windows_nats PROPERTIES
  IMPORTED_LOCATION "${LUMO_DEPS_DIR}/nats/lib/libnats_static.a"
  INTERFACE_INCLUDE_DIRECTORIES "${LUMO_DEPS_DIR}/nats/include"
  INTERFACE_LINK_LIBRARIES "lumo_windows_ssl;Threads::Threads;ws2_32")
add_library(lumo::nats ALIAS lumo_windows_nats)
add_link_options(-static)

if(LUMO_BUILD_TESTS)
  lumo_require_dep(gtest/lib/libgtest.a)
  foreach(lib gtest gtest_main)
    add_library(GTest::${lib} STATIC IMPORTED)
    set_target_properties(GTest::${lib} PROPERTIES
      IMPORTED_LOCATION "${LUMO_DEPS_DIR}/gtest/lib/lib${lib}.a"
      INTERFACE_INCLUDE_DIRECTORIES "${LUMO_DEPS_DIR}/gtest/include"
      INTERFACE_LINK_LIBRARIES Threads::Threads)
  endforeach()
  set_property(TARGET GTest::gtest_main APPEND PROPERTY INTERFACE_LINK_LIBRARIES GTest::gtest)
endif()
