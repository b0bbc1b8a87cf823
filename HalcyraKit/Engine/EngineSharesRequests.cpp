// File requests: making request links, and taking the files people sent
// through them into the drive.

#include <string>
#include <utility>

#include "Engine/Engine.h"
#include "Platform/HCNotify.h"
#include "Platform/Log.h"
#include "Requests/RequestCrypto.h"
#include "Support/Base64URL.h"

namespace hc {

namespace {

const Logger& requestLog() {
    static const Logger log("app.halcyra.kit", "requests");
    return log;
}

// The n-th name to try, kept within the drive's name length: the stem is
// shortened (keeping the extension) to leave room for the number.
std::string candidateName(const std::string& cleaned, int n) {
    std::string candidate = Engine::numbered(cleaned, n);
    if (candidate.size() <= RequestCrypto::maxNameBytes) return candidate;
    const std::size_t added = candidate.size() - cleaned.size();
    return Engine::numbered(
        RequestCrypto::cleanSenderName(cleaned, RequestCrypto::maxNameBytes - added), n);
}

}  // namespace

FileRequest Engine::createRequestLink(const std::string& folderId,
                                      const std::optional<std::string>& title) {
    return api_->createRequest(folderId, title);
}

HCCrypto::P256PrivateKey Engine::accountPrivateKey() {
    const std::optional<KeysRecord> record = api_->keys();
    std::optional<Bytes> wrapped;
    if (record) wrapped = fromBase64URL(record->wrappedPrivateKey);
    if (!wrapped) throw EngineError::integrity(noAccountKeysText);
    HCCrypto::P256PrivateKey key = HCCrypto::unwrapPrivateKey(*wrapped, keys_.subkeys());
    // Items are sealed for the record's public key. A private key of another
    // pair would make every item look unreadable, and they would be discarded.
    const std::optional<Bytes> published = fromBase64URL(record->publicKey);
    if (!published || *published != key.publicKey().x963Representation()) {
        throw EngineError::integrity(mismatchedAccountKeysText);
    }
    return key;
}

std::vector<std::string> Engine::adoptRequestItems() {
    const std::vector<RequestItem> items = api_->requestItems();
    std::vector<std::string> adopted;
    if (items.empty()) return adopted;
    const HCCrypto::P256PrivateKey privateKey = accountPrivateKey();

    for (const RequestItem& item : items) {
        std::optional<RequestCrypto::OpenedItem> opened;
        try {
            opened = RequestCrypto::open(item, privateKey);
        } catch (const HCCrypto::CryptoError&) {
        } catch (const HCCrypto::PlatformError&) {
        }
        if (!opened) {
            // The key is the account's own, so the item itself is unreadable.
            try {
                api_->discardRequestItem(item.id);
            } catch (const Error& error) {
                if (isCancellation(error)) throw;
                requestLog().error("cannot discard an unreadable received file: " +
                                   std::string(error.what()));
            }
            requestLog().notice("discarded an unreadable received file");
            continue;
        }

        const std::string cleaned = RequestCrypto::cleanSenderName(opened->name);
        std::string parentId(DriveMirror::rootId);
        if (const std::optional<LocalNode> folder = mirror_->node(item.folderId);
            folder && folder->isFolder && !folder->isDeleted() && !folder->purged) {
            parentId = folder->id;
        }
        const std::string wrappedKey =
            base64URL(HCCrypto::wrapFileKey(opened->fileKey, keys_.subkeys()));
        opened.reset();

        for (int n = 1;; ++n) {
            const std::string candidate = candidateName(cleaned, n);
            try {
                const SealedName sealed = seal(parentId, candidate);
                const RemoteNode node = api_->adoptRequestItem(item.id, parentId, sealed.nameEnc,
                                                               sealed.nameTag, wrappedKey);
                applyForAccount({node}, std::nullopt);
                adopted.push_back(candidate);
                break;
            } catch (const APIError& error) {
                if (error.isConflict()) {
                    if (n >= maxNameAttempts) throw;
                    continue;
                }
                // A sign-in that no longer holds fails every item alike.
                if (error.isAuth()) throw;
                requestLog().error("skipped a received file: " + std::string(error.what()));
                break;
            } catch (const Error& error) {
                // Cancellation and a lost sign-in end the whole run; anything
                // else skips this one item.
                if (isCancellation(error) || error.errorKind() == ErrorKind::unauthorized) throw;
                requestLog().error("skipped a received file: " + std::string(error.what()));
                break;
            }
        }
    }

    if (!adopted.empty()) HCNotify::post(HCNotify::tree);
    return adopted;
}

}  // namespace hc
