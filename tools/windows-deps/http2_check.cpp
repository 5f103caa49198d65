// Reports what the statically linked libcurl of the Windows build offers; fails unless it can
// speak HTTP/2 over TLS with OpenSSL and inflate with zlib.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>

int main() {
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    std::fputs("curl_global_init failed\n", stderr);
    return 1;
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("libcurl %s, %s, nghttp2 %s, zlib %s\n", info->version, info->ssl_version,
              info->nghttp2_version != nullptr ? info->nghttp2_version : "none",
              info->libz_version != nullptr ? info->libz_version : "none");
  const bool http2 = (info->features & CURL_VERSION_HTTP2) != 0;
  const bool tls = (info->features & CURL_VERSION_SSL) != 0 &&
                   std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
  const bool zlib = (info->features & CURL_VERSION_LIBZ) != 0;
  curl_global_cleanup();
  if (!http2 || !tls || !zlib) {
    std::fprintf(stderr, "missing:%s%s%s\n", http2 ? "" : " HTTP/2", tls ? "" : " OpenSSL TLS",
                 zlib ? "" : " zlib");
    return 1;
  }
  std::puts("HTTP/2 available");
  return 0;
}
