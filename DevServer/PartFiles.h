/*
 * Writes one file of uploaded bytes and computes its entity tag in the same pass, so that the data
 * need not be read again. The calls go in order: check ok(), write() as often as needed, finish()
 * once, then keep(). Without keep() the destructor removes the file, so an upload that fails or
 * throws on the way leaves none behind.
 */
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "ApiError.h"
#include "Platform/UniqueFd.h"
#include "Util.h"

namespace hcdev {

inline ApiError sizeMismatch(const std::string& message) {
    return ApiError(400, "size_mismatch", message).withReason("size_mismatch");
}

inline ApiError busy() {
    return ApiError(409, "busy", "This upload is busy with another request. Try again.");
}

// Streams bytes into a new owner-only file while hashing them.
class PartWriter {
  public:
    explicit PartWriter(const std::filesystem::path& path) : path_(path) {
        // O_EXCL makes the open fail if the path already exists, so an existing file is never
        // overwritten; ok() then answers false.
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ctx_ = EVP_MD_CTX_new();
        if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    }
    ~PartWriter() {
        fd_.reset();
        if (ctx_) EVP_MD_CTX_free(ctx_);
        if (!kept_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    bool ok() const { return fd_.valid() && ctx_; }
    const std::filesystem::path& path() const { return path_; }
    bool write(const char* data, std::size_t len) {
        EVP_DigestUpdate(ctx_, data, len);
        // write() may take only some of the bytes, so the loop goes on from where it stopped. A
        // signal before any byte was written just repeats the call.
        while (len > 0) {
            ssize_t w = ::write(fd_.get(), data, len);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += w;
            len -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Closes the file and answers its entity tag.
    std::string finish() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        fd_.reset();
        // The tag is made from the first 16 of the 32 bytes of the SHA-256 digest.
        return hex(std::string(reinterpret_cast<char*>(md), 16));
    }
    void keep() { kept_ = true; }

  private:
    std::filesystem::path path_;
    hc::UniqueFd fd_;
    EVP_MD_CTX* ctx_ = nullptr;
    bool kept_ = false;
};

}  // namespace hcdev
