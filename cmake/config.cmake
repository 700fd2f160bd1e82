# Trust material of the local profile, made once per build tree and never
# committed: a CA whose key the test fixtures sign their certificates with,
# and the SFTP host key of the fixture upload server. The generated header
# client/quendarvale/local_profile.h gives the public halves and the paths.
find_program(QV_OPENSSL openssl REQUIRED)
find_program(QV_SSH_KEYGEN ssh-keygen REQUIRED)

set(qv_local_dir ${CMAKE_BINARY_DIR}/local-profile)
set(qv_local_ca_crt ${qv_local_dir}/ca.crt)
set(qv_local_ca_key ${qv_local_dir}/ca.key)
set(qv_local_host_key ${qv_local_dir}/sftp_host_ed25519)
set(qv_local_header ${CMAKE_BINARY_DIR}/generated/client/quendarvale/local_profile.h)

add_custom_command(
  OUTPUT ${qv_local_ca_crt} ${qv_local_ca_key}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_local_dir}
  COMMAND ${QV_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
          -keyout ${qv_local_ca_key} -out ${qv_local_ca_crt} -days 3650
          -subj "/O=Quendarvale/CN=Quendarvale Local Test Root CA"
          -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  COMMENT "Making the local profile's CA"
  VERBATIM)

add_custom_command(
  OUTPUT ${qv_local_host_key} ${qv_local_host_key}.pub
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_local_dir}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${qv_local_host_key} ${qv_local_host_key}.pub
  COMMAND ${QV_SSH_KEYGEN} -q -t ed25519 -N "" -C "" -f ${qv_local_host_key}
  COMMENT "Making the local profile's SFTP host key"
  VERBATIM)

add_custom_command(
  OUTPUT ${qv_local_header}
  COMMAND ${CMAKE_COMMAND} -DCA_CRT=${qv_local_ca_crt} -DCA_KEY=${qv_local_ca_key}
          -DHOST_KEY=${qv_local_host_key} -DOUT=${qv_local_header}
          -P ${CMAKE_SOURCE_DIR}/cmake/scripts/local_profile_header.cmake
  DEPENDS ${qv_local_ca_crt} ${qv_local_ca_key} ${qv_local_host_key} ${qv_local_host_key}.pub
          ${CMAKE_SOURCE_DIR}/cmake/scripts/local_profile_header.cmake
  COMMENT "Writing local_profile.h"
  VERBATIM)

target_sources(qv_client PRIVATE ${qv_local_header})
