/*
 * Signs a new account in to the development service, puts its key record, and builds a mirror and
 * engine over a temporary folder. Files are then uploaded and read back through the API client by
 * hand, sealing and opening piece by piece, with the engine called just to sync the mirror and to
 * lend its subkeys. The service process is shared by a whole suite and must be running before an
 * Owner is made, since the account signs in to its base URL. The data folder override is a single
 * setting: constructing an Owner sets it and destroying one clears it.
 */
#pragma once

// One development service in test mode for the suite, and per test a fresh
// account with its own data folder, mirror and engine.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Crypto/HCCrypto.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Storage/HCPaths.h"
#include "Support/Base64URL.h"
#include "common/DevAccount.h"
#include "common/DevServerControl.h"
#include "common/DevServerProcess.h"
#include "common/TestSupport.h"

namespace sharingtest {

using namespace hc;

// A signed-in account whose key record is put by the test itself, so that a
// record whose halves don't belong together can be made too.
struct Owner {
    // Declared first, so it is destroyed last, after this object has let go of the engine and
    // mirror that use files in it.
    hctest::TempDir folder;
    hctest::DevAccount account;
    HCCrypto::SymmetricKey masterKey = HCCrypto::randomKey();
    HCCrypto::P256PrivateKey accountKey = HCCrypto::newAccountKeyPair();
    Bytes publishedKey;  // the record's public key (65 bytes)
    std::shared_ptr<APIClient> api;
    std::shared_ptr<DriveMirror> mirror;
    std::shared_ptr<Engine> engine;

    // `withKeys` false leaves the account without a key record; `matching`
    // false publishes the public key of another pair.
    Owner(const std::string& baseURL, bool withKeys = true, bool matching = true) {
        account = hctest::signInWithCode(baseURL);
        // Set before the client, mirror and engine are made, so that paths they look up through
        // HCPaths fall in this folder.
        HCPaths::setSharedOverride(folder.path());
        api = APIClient::make(baseURL, account.token);
        // In the mismatched case the second pair's private half is dropped at once. The record
        // then holds the wrapped private key of accountKey beside a public key that doesn't belong
        // to it.
        publishedKey = matching ? accountKey.publicKey().x963Representation()
                                : HCCrypto::newAccountKeyPair().publicKey().x963Representation();
        if (withKeys) {
            const HCCrypto::Subkeys sub = HCCrypto::subkeys(masterKey);
            // The recovery key is a temporary and isn't kept, so a test can't open the wrapped
            // master key through it.
            api->putKeys(KeysRecord{0,
                                    base64URL(HCCrypto::wrapMasterKey(
                                        masterKey, HCCrypto::newRecoveryKey(), account.accountId)),
                                    base64URL(publishedKey),
                                    base64URL(HCCrypto::wrapPrivateKey(accountKey, sub))});
        }
        // The session carries the master key even when no key record was put.
        StoredSession session{baseURL,
                              account.token,
                              account.accountId,
                              account.email,
                              account.deviceId,
                              "Test device",
                              base64URL(HCCrypto::keyData(masterKey)),
                              1};
        mirror = std::make_shared<DriveMirror>(folder.path() / "drive.sqlite");
        engine = std::make_shared<Engine>(session, mirror, api);
        engine->sync();
    }
    ~Owner() { HCPaths::setSharedOverride(std::nullopt); }

    // Taken from the engine instead of derived from masterKey again, so files made here are sealed
    // under the same subkeys the engine works with.
    const HCCrypto::Subkeys& subkeys() const { return engine->keys().subkeys(); }

    // A file made through the upload calls with a fresh key; answers the
    // mirror's row and the key.
    std::pair<LocalNode, HCCrypto::SymmetricKey> putFile(
        const std::string& parentId, const std::string& name, const std::string& content,
        const std::optional<std::string>& replacing = std::nullopt) {
        const HCCrypto::SymmetricKey key = HCCrypto::randomKey();
        std::string nameEnc = HCCrypto::encryptName(name, subkeys());
        // The tag covers the parent as well as the name, so it has to be computed for the folder
        // the file goes into.
        std::string tag = HCCrypto::nameTag(parentId, name, subkeys());
        const auto size = static_cast<int64_t>(content.size());
        UploadSession up =
            api->startUpload(replacing, parentId, nameEnc, tag, size,
                             base64URL(HCCrypto::wrapFileKey(key, subkeys())), Clock::nowMs());
        Bytes sealed;
        const int64_t pieces = HCCrypto::pieceCount(size);
        for (int64_t i = 0; i < pieces; ++i) {
            // The last piece takes what is left: 1048577 bytes give one piece of 1048576 at offset
            // 0 and one of a single byte at offset 1048576, sealed to 1048577 + 32 bytes together.
            const auto off = static_cast<std::size_t>(i * HCCrypto::pieceSize);
            const std::size_t len =
                std::min<std::size_t>(content.size() - off, HCCrypto::pieceSize);
            // The piece's index and whether it is the last go into the sealing. readBack must pass
            // the same two values to open it.
            Bytes piece = HCCrypto::encryptPiece(
                byteSpan(std::string_view(content).substr(off, len)), i, i == pieces - 1, key);
            sealed.insert(sealed.end(), piece.begin(), piece.end());
        }
        // Parts count from 1 and are cut from the sealed bytes by the session's part size, without
        // regard to where pieces begin. Part 2 starts at offset partSize, and the last part may be
        // shorter.
        for (int64_t n = 1; n <= up.partCount; ++n) {
            const auto off = static_cast<std::size_t>((n - 1) * up.partSize);
            const std::size_t len = std::min<std::size_t>(sealed.size() - off, up.partSize);
            api->uploadPart(up.uploadId, n,
                            std::span<const std::uint8_t>(sealed.data() + off, len));
        }
        RemoteNode node = api->completeUpload(up.uploadId);
        // The upload went past the engine, so the mirror has no row for the node until this sync.
        engine->sync();
        auto local = mirror->node(node.id);
        if (!local) throw std::runtime_error("uploaded file not in the mirror");
        return {*local, key};
    }

    // The plain content of a file of the drive, read back through its own key.
    std::string readBack(const LocalNode& node) const {
        const auto wrapped = fromBase64URL(node.wrappedKey.value_or(""));
        if (!wrapped) throw std::runtime_error("no key");
        const HCCrypto::SymmetricKey key = HCCrypto::unwrapFileKey(*wrapped, subkeys());
        // Returns before contentId is dereferenced, so an empty file needs no stored content.
        if (node.size == 0) return {};
        const Bytes stored = api->content(*node.contentId);
        std::string plain;
        std::size_t at = 0;
        const int64_t pieces = HCCrypto::pieceCount(node.size);
        for (int64_t i = 0; i < pieces; ++i) {
            // A stored piece is 16 bytes longer than its plain bytes, so the read position moves
            // by the sealed length.
            const auto len = static_cast<std::size_t>(HCCrypto::pieceLength(i, node.size) + 16);
            if (at + len > stored.size()) throw std::runtime_error("short content");
            Bytes p = HCCrypto::decryptPiece(std::span<const std::uint8_t>(stored.data() + at, len),
                                             i, i == pieces - 1, key);
            plain.append(p.begin(), p.end());
            at += len;
        }
        return plain;
    }
};

class SharingTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        hctest::DevServerOptions options;
        options.extraArgs = {"--test-mode"};
        service_ = new hctest::DevServerProcess(options);
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void TearDown() override {
        if (service_) control().clearFaults();
    }

    // Valid between suite set-up and tear-down; service_ is null outside that span and isn't
    // checked here.
    static const std::string& baseURL() { return service_->baseURL(); }
    // A new control object is made per call. Scripted faults outlive it, which is why TearDown can
    // clear them through another one.
    static hctest::DevServerControl control() { return hctest::DevServerControl(baseURL()); }

  private:
    static inline hctest::DevServerProcess* service_ = nullptr;
};

}  // namespace sharingtest
