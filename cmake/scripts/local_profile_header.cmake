# Writes the local profile's header from the generated trust material.
# Arguments: CA_CRT, CA_KEY, HOST_KEY (its .pub beside it), OUT.
file(READ ${CA_CRT} ca_pem)
file(READ ${HOST_KEY}.pub host_pub)
# "type base64 comment" -> "type base64"
string(REGEX MATCH "^[^ \n]+ [^ \n]+" host_pub "${host_pub}")
file(WRITE ${OUT}.tmp "// Generated at build time; the keys stay in the build tree.
#pragma once

namespace qv::quendarvale {

// The local CA: its certificate (PEM) and the files the fixtures sign with.
inline constexpr char kLocalCaCertPem[] = R\"qvpem(${ca_pem})qvpem\";
inline constexpr char kLocalCaCertFile[] = \"${CA_CRT}\";
inline constexpr char kLocalCaKeyFile[] = \"${CA_KEY}\";

// The fixture SFTP server's host key: public form and private key file.
inline constexpr char kLocalSftpHostKey[] = \"${host_pub}\";
inline constexpr char kLocalSftpHostKeyFile[] = \"${HOST_KEY}\";

}  // namespace qv::quendarvale
")
file(RENAME ${OUT}.tmp ${OUT})
