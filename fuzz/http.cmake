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
