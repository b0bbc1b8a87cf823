/*
 * Stands in for the real engine behind a provider, so that tests can see what the provider does
 * with a half-written file. A test makes it with make_shared, sets failWrites and passes factory()
 * to the provider, which then gets this same object as its engine. Both fetching calls note their
 * name in calls and go through writeHalf, which leaves bytes on disk before it throws. The
 * remaining operations end in unused(), apart from session() and sync(), which are harmless to
 * call.
 */
#pragma once

// An engine that writes part of a file and then fails, which the real engine
// (which cleans up after itself) can't be made to show. Nothing else of it
// is used: every other call fails the test.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "FileProviderSupport/ProviderEngine.h"
#include "common/TestSupport.h"

namespace providertest {

class FakeEngine : public hc::ProviderEngine, public std::enable_shared_from_this<FakeEngine> {
  public:
    explicit FakeEngine(hc::StoredSession session) : session_(std::move(session)) {}

    // Looked at after the bytes are written, so the partial file exists by the time the exception
    // leaves. With false both fetches return normally.
    bool failWrites = false;
    // Names of the fetching calls in order, noted before the write so that a failing call is
    // listed too.
    std::vector<std::string> calls;

    // The object must already be owned by a shared_ptr, or shared_from_this() throws
    // std::bad_weak_ptr. The lambda holds a share of it, so the engine lives at least as long as
    // the factory, and the session and mirror passed in are ignored.
    hc::ProviderEngineFactory factory() {
        return [self = shared_from_this()](const hc::StoredSession&,
                                           const std::shared_ptr<hc::DriveMirror>&) {
            return std::static_pointer_cast<hc::ProviderEngine>(self);
        };
    }

    const hc::StoredSession& session() const override { return session_; }
    // Does nothing and is not recorded, so a provider may sync before a fetch without disturbing
    // calls.
    void sync() override {}

    void download(const hc::LocalNode&, const std::filesystem::path& destination,
                  const IsCancelled&, const Progress&) override {
        calls.push_back("download");
        writeHalf(destination);
    }
    std::pair<int64_t, int64_t> downloadRange(const hc::LocalNode&, int64_t, int64_t, int64_t,
                                              const std::filesystem::path& into) override {
        calls.push_back("downloadRange");
        writeHalf(into);
        // Reached when failWrites is false, and then it reports an empty window whatever was
        // written.
        return {0, 0};
    }

    hc::LocalNode createFolderAvoidingConflicts(const std::string&, const std::string&) override {
        return unused();
    }
    hc::LocalNode uploadVersion(const Upload&) override { return unused(); }
    hc::LocalNode uploadAvoidingConflicts(const Upload&) override { return unused(); }
    hc::LocalNode trash(const std::string&) override { return unused(); }
    hc::LocalNode restore(const std::string&, const std::optional<std::string>&,
                          const std::optional<std::string>&) override {
        return unused();
    }
    hc::LocalNode restoreAvoidingConflicts(const std::string&) override { return unused(); }
    hc::LocalNode move(const std::string&, const std::string&, const std::string&) override {
        return unused();
    }
    hc::LocalNode rename(const std::string&, const std::string&) override { return unused(); }
    hc::LocalNode setModified(const std::string&, hc::Clock::Date) override { return unused(); }
    void purge(const std::string&) override { unused(); }
    hc::DriveShareLink createShareLink(const std::string&) override {
        unused();
        // Not reached, since unused() throws. It is here because unused() returns a LocalNode,
        // which doesn't fit this return type.
        return {};
    }
    std::vector<hc::ShareRecord> remoteShares() override {
        unused();
        return {};
    }
    void revokeShare(const std::string&) override { unused(); }
    hc::FileRequest createRequestLink(const std::string&) override {
        unused();
        return {};
    }

  private:
    void writeHalf(const std::filesystem::path& file) {
        hctest::writeFile(file, "plain sec");
        if (failWrites) throw std::runtime_error("the connection dropped");
    }
    // ADD_FAILURE marks the test as failed even if the provider catches the exception that
    // follows. The LocalNode return type lets most overrides simply return this call.
    static hc::LocalNode unused() {
        ADD_FAILURE() << "the fake engine was asked for something it doesn't do";
        throw std::logic_error("not used");
    }

    hc::StoredSession session_;
};

}  // namespace providertest
