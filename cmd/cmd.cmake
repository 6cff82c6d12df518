# Package cmd: the S3 protocol layer. Every cmd/*.cpp is a source, every
# cmd/*_test.cpp a test of it.
file(GLOB cmd_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(FILTER cmd_sources EXCLUDE REGEX "(_test|/main)\\.cpp$")
file(GLOB cmd_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)

# The neighbouring packages that the records and errors refer to.
set(cmd_deps vorerero_base vorerero_logger nlohmann_json::nlohmann_json Snappy::snappy)
foreach(dep IN ITEMS vorerero_crypto vorerero_hash vorerero_ioutil vorerero_objectregistry vorerero_policy
                     vorerero_conf vorerero_iamsys vorerero_auth vorerero_event s3client_encrypt)
  if(TARGET ${dep})
    list(APPEND cmd_deps ${dep})
  endif()
endforeach()

if(cmd_sources)
  vorerero_library(vorerero_cmd SOURCES ${cmd_sources} DEPS ${cmd_deps})
  if(cmd_tests)
    vorerero_test(vorerero_cmd_test SOURCES ${cmd_tests} DEPS vorerero_cmd)
  endif()
endif()
