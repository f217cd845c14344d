#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace veltrisko {

// `veltrisko-rules publish`: writes the vendor server's static folder, which
// any HTTP server can serve as the program's update server ("updateServer"):
//
//   rules/ver                   {"version": N}: the rule version the program compares with "vb"
//   rules/url_block/aes         the block base built from LIST...
//   rules/url_allow/aes         the allow base built from the --allow lists (no rules without them):
//                               "@@" rules and plain rules alike become allow entries
//   rules/html_block/aes        the lists' element-hiding lines, one per line, enciphered like the
//                               URL bases (the program keeps this file; nothing reads it yet)
//   app_update/version.txt      the program version on offer (--app-version, default 0: none)
//   app_update/up_Veltrsko.exe  with --update FILE and --sign-key KEY: the update program,
//   app_update/up_Veltrsko.exe.sig  and its Ed25519 signature (128 hexadecimal digits)
//
// Arguments (after "publish"):
//   --out DIR [--version N] [--allow LIST]... [--key HEX] [--app-version N]
//   [--update FILE --sign-key KEY.pem] LIST...
// The version defaults to the current time in seconds since 1970, so a later publication always
// counts as newer. Every file is written whole before it replaces the old one. The signing key is
// an Ed25519 private key in PEM; its public key (for the "updatePublicKey" setting) goes to `err`.
//
// Returns the exit status as runRulesTool does: 0 done, 1 bad data or files, 2 bad command line.
int runPublish(const std::vector<std::string>& args, std::FILE* err);

}  // namespace veltrisko
