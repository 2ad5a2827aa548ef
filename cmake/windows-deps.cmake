# The engine's dependencies when cross-built for Windows (scripts/windows/build-deps.sh): the
# pinned libraries of third_party/ in PEXORA_WINDOWS_PREFIX, and Boost, nlohmann-json, spdlog
# and fmt header-only from the build machine's Debian packages (through prefix/host-include).
# The targets carry the names the Linux build gets from find_package, so nothing else changes.
set(PEXORA_WINDOWS_PREFIX "" CACHE PATH "Prefix made by scripts/windows/build-deps.sh")
if(NOT EXISTS "${PEXORA_WINDOWS_PREFIX}/include/openssl/ssl.h")
  message(FATAL_ERROR "PEXORA_WINDOWS_PREFIX (${PEXORA_WINDOWS_PREFIX}) holds no built "
                      "dependencies: run `make windows` first")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${PEXORA_WINDOWS_PREFIX}")
set(ENV{PKG_CONFIG_LIBDIR} "${PEXORA_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(pexora_host_include "${PEXORA_WINDOWS_PREFIX}/host-include")

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE "${pexora_host_include}")
# Windows 10 and later; <windows.h> without min/max macros nor the wincrypt names that clash
# with the OpenSSL API.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX NOCRYPT
                           WIN32_LEAN_AND_MEAN)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${pexora_host_include}")

add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog SYSTEM INTERFACE "${pexora_host_include}")
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL
                           FMT_HEADER_ONLY)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${PEXORA_WINDOWS_PREFIX}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${PEXORA_WINDOWS_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;bcrypt;crypt32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${PEXORA_WINDOWS_PREFIX}/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# The MinGW runtime (libgcc, libstdc++, winpthread) is linked into the programs, so that only the
# pinned libraries' DLLs sit beside them; the pinned libraries are named by their import
# libraries' full paths and stay DLLs.
add_link_options(-static)
