# fuzz_http_request: the proxy's request parsing and PFHeader. The parser
# sources are compiled into the target itself so that coverage guides the
# fuzzer inside them without instrumenting the rest of the interception layer.
vt_fuzz(fuzz_http_request
  SOURCES fuzz_http_request.cc
          ${PROJECT_SOURCE_DIR}/netfilter/http_parser.cc
          ${PROJECT_SOURCE_DIR}/netfilter/pf_header.cc
  LIBS vt_base)
target_include_directories(fuzz_http_request PRIVATE ${PROJECT_SOURCE_DIR})
