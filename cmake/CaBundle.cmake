# The trust anchors of every TLS connection are compiled in, generated from
# the build machine's Mozilla roots (Debian's ca-certificates).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VANTREL_CA_CERT_DIR /usr/share/ca-certificates/mozilla CACHE PATH
    "Directory of PEM root certificates (*.crt) built into the library")
file(GLOB ca_certs CONFIGURE_DEPENDS ${VANTREL_CA_CERT_DIR}/*.crt)
set(ca_bundle_cpp ${VANTREL_GENERATED_DIR}/ca_bundle.cpp)
add_custom_command(OUTPUT ${ca_bundle_cpp}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_ca_bundle.py
          ${VANTREL_CA_CERT_DIR} ${ca_bundle_cpp}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_ca_bundle.py ${ca_certs}
  COMMENT "Generating the built-in CA bundle")
target_sources(vantrel_net PRIVATE ${ca_bundle_cpp})
