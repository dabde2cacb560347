# Third-party libraries. Natively they come from Debian's -dev packages; for the
# Windows targets from the mingw-w64 packages and from the static builds that
# tools/install-deps.sh places under VT_DEPS_PREFIX.
set(VT_DEPS_PREFIX "/opt/vistrel-deps" CACHE PATH "Prefix of the Windows builds of GoogleTest and Snappy")

find_package(Threads REQUIRED)
if(WIN32)
  # Linked in like every other library of the Windows programs: the shipped
  # DLL may import nothing but the system's own DLLs.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)

if(WIN32)
  find_library(VT_SNAPPY_LIB snappy REQUIRED)
  find_path(VT_SNAPPY_INCLUDE snappy.h REQUIRED)
  add_library(vt_snappy INTERFACE)
  target_link_libraries(vt_snappy INTERFACE ${VT_SNAPPY_LIB})
  target_include_directories(vt_snappy INTERFACE ${VT_SNAPPY_INCLUDE})
  find_library(VT_GCRYPT_LIB NAMES libgcrypt.a gcrypt REQUIRED)
  find_library(VT_GPGERROR_LIB NAMES libgpg-error.a gpg-error REQUIRED)
  add_library(vt_gcrypt INTERFACE)
  target_link_libraries(vt_gcrypt INTERFACE ${VT_GCRYPT_LIB} ${VT_GPGERROR_LIB} ws2_32)
else()
  find_package(Snappy REQUIRED)
  add_library(vt_snappy INTERFACE)
  target_link_libraries(vt_snappy INTERFACE Snappy::snappy)
  find_library(VT_GCRYPT_LIB gcrypt REQUIRED)
  find_library(VT_GPGERROR_LIB gpg-error REQUIRED)
  add_library(vt_gcrypt INTERFACE)
  target_link_libraries(vt_gcrypt INTERFACE ${VT_GCRYPT_LIB} ${VT_GPGERROR_LIB})
  # The web application probe's HTTP(S) client (Windows has WinHTTP); OpenSSL
  # for the certificate pin, which libcurl hands through to it.
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
endif()
add_library(vt_zlib INTERFACE)
target_link_libraries(vt_zlib INTERFACE ZLIB::ZLIB)

# RapidJSON is header-only; the same headers serve every target. They live in
# the host's /usr/include, and putting that whole folder on a cross compiler's
# search path hides the target's own C headers, so only the rapidjson folder is
# exposed, through a link in the build tree.
find_path(VT_RAPIDJSON_INCLUDE rapidjson/document.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(VT_RAPIDJSON_LINK_DIR ${CMAKE_BINARY_DIR}/rapidjson_include)
file(MAKE_DIRECTORY ${VT_RAPIDJSON_LINK_DIR})
file(CREATE_LINK ${VT_RAPIDJSON_INCLUDE}/rapidjson ${VT_RAPIDJSON_LINK_DIR}/rapidjson SYMBOLIC)
add_library(vt_rapidjson INTERFACE)
target_include_directories(vt_rapidjson SYSTEM INTERFACE ${VT_RAPIDJSON_LINK_DIR})

if(VT_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VT_BUILD_BENCH AND NOT WIN32)
  find_package(benchmark REQUIRED)
endif()
