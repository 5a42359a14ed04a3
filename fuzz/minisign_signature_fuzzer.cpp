// A .minisig file as a server sends it, checked against a fixed key.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "auth/minisign_format.h"

namespace {

// A fixed trusted key (its id is that of the seed corpus's files).
upd::MinisignPublicKey fixed_key()
{
    static const char text[] =
        "untrusted comment: minisign public key 8785E6E01316CACB\n"
        "RWTLyhYT4OaFh/ZZJSm6FiBhhqElFRCtnNUAtDoq94iOVBBK+ZakV2/B\n";
    upd::MinisignPublicKey key;
    if (!upd::parse_public_key(text, sizeof text - 1, &key)) abort();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const upd::MinisignPublicKey key = fixed_key();
    static const char signed_data[] = "hello\n";
    std::vector<char> text(data, data + size);
    const char *begin = text.empty() ? nullptr : text.data();

    upd::MinisignSignature signature;
    const bool parsed = upd::parse_signature(begin, size, &signature);
    size_t which = 99;
    const upd::SignatureCheck check = upd::check_signature(
        begin, size, reinterpret_cast<const unsigned char *>(signed_data), sizeof signed_data - 1, &key, 1, &which);
    // The check reads the file exactly as the parser does.
    if (parsed != (check != upd::SignatureCheck::kMalformed)) abort();
    if (check == upd::SignatureCheck::kGood && which != 0) abort();
    if (!parsed) return 0;
    if (size > upd::kSignatureTextMax || signature.trusted_comment.size() > upd::kTrustedCommentMax) abort();
    if (check == upd::SignatureCheck::kUntrustedKey && memcmp(signature.key_id, key.key_id, sizeof key.key_id) == 0)
        abort();

    // Written again it reads as the same signature, and checks the same.
    const std::string written = upd::format_signature(signature, "again");
    upd::MinisignSignature again;
    if (!upd::parse_signature(written.data(), written.size(), &again)) abort();
    if (again.prehashed != signature.prehashed || again.trusted_comment != signature.trusted_comment ||
        memcmp(again.key_id, signature.key_id, sizeof again.key_id) != 0 ||
        memcmp(again.signature, signature.signature, sizeof again.signature) != 0 ||
        memcmp(again.global_signature, signature.global_signature, sizeof again.global_signature) != 0)
        abort();
    if (upd::check_signature(written.data(), written.size(), reinterpret_cast<const unsigned char *>(signed_data),
                             sizeof signed_data - 1, &key, 1, nullptr) != check)
        abort();
    return 0;
}
