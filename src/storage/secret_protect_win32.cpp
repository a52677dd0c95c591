// DPAPI: protection bound to the current Windows user, no description, no entropy, no prompt.
#include "storage/secret_protect.hpp"

// windows.h must come first: wincrypt.h, which declares the DPAPI pair, builds on its types.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace zilvo::secret_protect {
namespace {

std::optional<std::string> call(std::string_view input, bool protecting) {
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(input.size());
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(input.data()));
    DATA_BLOB out{};
    BOOL ok = protecting ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                            CRYPTPROTECT_UI_FORBIDDEN, &out)
                         : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                              CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok) {
        return std::nullopt;
    }
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    if (!protecting) {
        SecureZeroMemory(out.pbData, out.cbData);
    }
    LocalFree(out.pbData);
    return result;
}

}  // namespace

std::optional<std::string> protect(std::string_view clear) {
    if (clear.size() > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return call(clear, true);
}

std::optional<std::string> unprotect(std::string_view blob) {
    if (blob.size() > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return call(blob, false);
}

}  // namespace zilvo::secret_protect
