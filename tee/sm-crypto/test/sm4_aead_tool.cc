// Reads cases from standard input, one per line, hexadecimal with "-" for empty:
// "gcm|ccm KEY NONCE AAD PLAINTEXT TAGLEN" encrypts through Mbed TLS's cipher layer and prints
// "CIPHERTEXT TAG"; "hkdf SALT IKM INFO LENGTH" derives HKDF-SM3 through the md layer and
// prints the key. Failures print "error STATUS". Driven by sm4_aead_oracle.py.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mbedtls/cipher.h"
#include "mbedtls/hkdf.h"
#include "mbedtls/md.h"

namespace {

std::vector<unsigned char> unhex(const std::string& s) {
  std::vector<unsigned char> out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s.empty() ? "-" : s;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string mode, k, n, a, p;
    size_t tag_len = 0;
    in >> mode >> k >> n >> a >> p >> tag_len;
    if (mode == "hkdf") {
      const auto salt = unhex(k), ikm = unhex(n), info = unhex(a);
      const size_t len = std::stoul(p);
      std::vector<unsigned char> okm(len);
      const int ret =
          mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SM3), salt.data(), salt.size(),
                       ikm.data(), ikm.size(), info.data(), info.size(), okm.data(), okm.size());
      if (ret != 0) {
        std::cout << "error " << ret << "\n";
      } else {
        std::cout << hex(okm.data(), okm.size()) << "\n";
      }
      continue;
    }
    const auto key = unhex(k), nonce = unhex(n), aad = unhex(a), pt = unhex(p);
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    const auto type = mode == "gcm" ? MBEDTLS_CIPHER_SM4_128_GCM : MBEDTLS_CIPHER_SM4_128_CCM;
    std::vector<unsigned char> out(pt.size() + tag_len + 1);
    size_t olen = 0;
    int ret = mbedtls_cipher_setup(&ctx, mbedtls_cipher_info_from_type(type));
    if (ret == 0) ret = mbedtls_cipher_setkey(&ctx, key.data(), 128, MBEDTLS_ENCRYPT);
    if (ret == 0) {
      ret = mbedtls_cipher_auth_encrypt_ext(&ctx, nonce.data(), nonce.size(), aad.data(),
                                            aad.size(), pt.data(), pt.size(), out.data(),
                                            out.size(), &olen, tag_len);
    }
    if (ret != 0) {
      std::cout << "error " << ret << "\n";
    } else {
      std::cout << hex(out.data(), pt.size()) << " " << hex(out.data() + pt.size(), tag_len)
                << "\n";
    }
    mbedtls_cipher_free(&ctx);
  }
  return 0;
}
