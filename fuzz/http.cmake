# fuzz_http_request: request heads, header blocks, bodies and authorities as
# net/ parses them. Those sources are compiled into the target itself so that
# coverage guides the fuzzer inside them without instrumenting the rest.
vt_fuzz(fuzz_http_request
  SOURCES fuzz_http_request.cc
          ${PROJECT_SOURCE_DIR}/net/header_block.cc
          ${PROJECT_SOURCE_DIR}/net/http_body.cc
          ${PROJECT_SOURCE_DIR}/net/http_head.cc
          ${PROJECT_SOURCE_DIR}/net/url.cc
  LIBS vt_base)
target_include_directories(fuzz_http_request PRIVATE ${PROJECT_SOURCE_DIR})

# fuzz_client_hello: the first flight of a redirected TLS connection, as
# net/client_hello.cc reads it for its server name.
vt_fuzz(fuzz_client_hello
  SOURCES fuzz_client_hello.cc ${PROJECT_SOURCE_DIR}/net/client_hello.cc
  LIBS vt_base)
target_include_directories(fuzz_client_hello PRIVATE ${PROJECT_SOURCE_DIR})
