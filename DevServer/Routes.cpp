/*
 * Binds the HTTP addresses to the service's methods. A request first passes the pre-routing hook,
 * which refuses impossible lengths; then a wrapper around its handler gives a scripted fault if
 * there is one and turns exceptions into JSON errors. Handlers only translate: they take the
 * caller, path pieces, query and body from the request, call the service and write its answer.
 * Bulk uploads are read through a callback and downloads are sent from the open file, so neither
 * is held in memory whole by this code.
 */
#include "Routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "ApiError.h"
#include "Pieces.h"
#include "Platform/UniqueFd.h"
#include "TestControl.h"
#include "Util.h"

namespace hcdev {

namespace {

using httplib::Request;
using httplib::Response;

// JSON bodies are small; only part uploads carry bulk bytes.
constexpr std::size_t kMaxJsonBody = 1 << 20;

void writeJson(Response& res, int status, const nlohmann::json& j) {
    res.status = status;
    // Replacement characters instead of an exception for text that isn't UTF-8.
    res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

// The two optional members appear only when the error carries them, so clients can't take an
// absent value for an empty one.
void writeError(Response& res, const ApiError& e) {
    nlohmann::json j = {{"error", e.code}, {"message", e.what()}};
    if (e.existingId) j["existingId"] = *e.existingId;
    if (e.reason) j["reason"] = *e.reason;
    writeJson(res, e.status, j);
}

// A scripted fault's error answer in place of the route's own; true when given.
bool scriptedAnswer(Response& res) {
    const Fault* fault = TestControl::currentFault();
    // A fault without a status doesn't replace the answer; it may still change how a route
    // behaves, as `ignoreRange` does in serveContent.
    if (!fault || !fault->status) return false;
    ApiError e(*fault->status, fault->error, fault->message);
    if (fault->reason) e.withReason(*fault->reason);
    if (fault->existingId) e.withExistingId(*fault->existingId);
    writeError(res, e);
    return true;
}

// Reads and drops a request body that will not be used, so that the
// connection stays usable.
void drain(const httplib::ContentReader& reader) {
    // Answering true asks for the next chunk, so the reader goes on to the end of the body.
    reader([](const char*, std::size_t) { return true; });
}

// Runs one handler; every failure becomes an error body, never a crash.
template <typename F>
void run(Response& res, F&& f) {
    try {
        f();
    } catch (const ApiError& e) {
        writeError(res, e);
    } catch (const std::exception& e) {
        // The details go to the service's own error output; the client gets a fixed text that
        // tells nothing about the inside.
        std::fprintf(stderr, "halcyra-devserver: internal error: %s\n", e.what());
        writeError(res, ApiError(500, "server_error", "Something went wrong on the server."));
    }
}

JsonBody body(const Request& req) {
    // A body of exactly 1048576 bytes is still taken; one byte more answers 413. The check comes
    // before parsing, so no large text reaches the parser.
    if (req.body.size() > kMaxJsonBody) {
        throw ApiError(413, "payload_too_large", "The request body is too large.");
    }
    return JsonBody::parse(req.body);
}

// Keeps an absent item (nullopt) apart from an empty one (""), which the handlers may treat
// differently.
std::optional<std::string> query(const Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

// nullopt when the header is absent, as with a chunked body, where the length isn't known
// beforehand.
std::optional<int64_t> contentLength(const Request& req) {
    if (!req.has_header("Content-Length")) return std::nullopt;
    return parseDecimal(req.get_header_value("Content-Length"));
}

SignedQuery signedQuery(const Request& req) {
    // The values go on as plain text, filled in by position. Nothing is checked here; the service
    // gets them together with the path.
    return SignedQuery{query(req, "size"), query(req, "expires"), query(req, "sig")};
}

// A Content-Length that is not a decimal count (negative, signed, beyond 64
// bits) or that is larger than any body taken here.
std::optional<ApiError> lengthRefusal(const Request& req) {
    if (!req.has_header("Content-Length")) return std::nullopt;
    const std::string value = req.get_header_value("Content-Length");
    const bool digits =
        !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    // Testing the digits first separates the two refusals: "-5" or an empty value is malformed and
    // gets 400, while twenty nines are a proper count that is merely too large and gets 413.
    if (!digits) return ApiError(400, "bad_request", "The Content-Length is not a byte count.");
    // A count beyond 64 bits is too large as well.
    auto length = parseDecimal(value);
    if (!length || static_cast<uint64_t>(*length) > kMaxRequestBody) {
        return ApiError(413, "payload_too_large", "The request body is too large.");
    }
    return std::nullopt;
}

ApiError rangeError(int64_t total) {
    return ApiError(
        416, "range_not_satisfiable",
        "The requested range is outside the content (" + std::to_string(total) + " bytes).");
}

// One byte range "bytes=a-b", "bytes=a-" or "bytes=-n" within `total` bytes,
// answered as the closed range; anything else is not satisfiable.
std::pair<int64_t, int64_t> parseRange(const std::string& header, int64_t total) {
    // With 1000 bytes in total, "bytes=200-" gives {200, 999}, "bytes=-300" gives {700, 999} and
    // "bytes=900-5000" gives {900, 999}. Both ends are inclusive and the result holds at least one
    // byte.
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0) throw rangeError(total);
    std::string rangeText = header.substr(prefix.size());
    auto dash = rangeText.find('-');
    // A comma means a list of ranges, which is refused because the answer carries a single range.
    if (dash == std::string::npos || rangeText.find(',') != std::string::npos)
        throw rangeError(total);
    std::string a = rangeText.substr(0, dash);
    std::string b = rangeText.substr(dash + 1);
    int64_t first = 0;
    int64_t last = total - 1;
    if (a.empty()) {
        auto n = parseDecimal(b);
        if (!n || *n <= 0 || total == 0) throw rangeError(total);
        // A suffix longer than the content means all of it: 5000 of 1000 bytes starts at 0 instead
        // of -4000.
        first = std::max<int64_t>(0, total - *n);
    } else {
        auto s = parseDecimal(a);
        // Empty content has no first byte, so with a total of 0 every start is refused here.
        if (!s || *s < 0 || *s >= total) throw rangeError(total);
        first = *s;
        if (!b.empty()) {
            auto e = parseDecimal(b);
            if (!e || *e < first) throw rangeError(total);
            last = std::min(*e, total - 1);
        }
    }
    return {first, last};
}

void serveContent(const Request& req, Response& res, const ContentObject& obj) {
    // The content provider runs after this function has returned, so it shares ownership of the
    // descriptor. The file is closed when the last copy of the provider goes away.
    auto file = std::make_shared<hc::UniqueFd>(::open(obj.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file->valid()) throw notFound("That content doesn't exist.");
    int64_t first = 0;
    int64_t length = obj.size;
    res.set_header("Accept-Ranges", "bytes");
    const Fault* fault = TestControl::currentFault();
    // A scripted fault can make the service act like one that doesn't know ranges: the client then
    // gets status 200 and the whole content.
    if (req.has_header("Range") && !(fault && fault->ignoreRange)) {
        auto [a, b] = parseRange(req.get_header_value("Range"), obj.size);
        first = a;
        // Both ends are inclusive, so 0-99 is 100 bytes. parseRange throws before the status is
        // set, so a bad range leaves no 206 behind.
        length = b - a + 1;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) +
                                            "/" + std::to_string(obj.size));
    } else {
        res.status = 200;
    }
    // Only empty content gets here, as a range has at least one byte. There is nothing to stream,
    // so it is answered directly.
    if (length == 0) {
        res.set_content("", "application/octet-stream");
        return;
    }
    res.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [file, first](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
            char buf[64 * 1024];
            // At most 64 KiB go out per call; the library calls again with a higher offset until
            // the promised length is sent.
            std::size_t n = std::min(want, sizeof buf);
            // `offset` counts from the start of the answer, so the start of the range is added.
            // pread leaves the file position alone and needs no seek.
            ssize_t got = ::pread(file->get(), buf, n, first + static_cast<off_t>(offset));
            // A read error, or a file that ends before the promised length, stops the transfer.
            // The headers are already out by then, so no error body can follow.
            if (got <= 0) return false;
            return sink.write(buf, static_cast<std::size_t>(got));
        });
}

const char* codeForStatus(int status) {
    switch (status) {
        case 400:
            return "bad_request";
        case 401:
            return "unauthorized";
        case 403:
            return "forbidden";
        case 404:
            return "not_found";
        case 405:
            return "method_not_allowed";
        case 413:
            return "payload_too_large";
        case 416:
            return "range_not_satisfiable";
        default:
            // The caller then builds a code from the number, such as "http_418".
            return nullptr;
    }
}

}  // namespace

// The handlers keep a reference to `svc` and the pointer `test`, so both must live as long as the
// server can answer. `test` is null outside test mode, which the hooks check on every request.
void installRoutes(httplib::Server& svr, DevService& svc, TestControl* test) {
    // Byte ranges are served by the content route alone; the library's own
    // range handling would otherwise cut error bodies as well.
    svr.set_pre_routing_handler([test](const Request& req, Response& res) {
        // Comes before the length check, so that a refused request is also announced to the test
        // controls.
        if (test) test->beginRequest(req);
        // The hook is handed a const request, but the library reads the same object afterwards, so
        // the changes below have to be made in place.
        auto& r = const_cast<Request&>(req);
        r.ranges.clear();
        // A request without Content-Length or chunked coding has no body
        // (a POST without body, as sign-out sends); say so, or the library
        // would wait for the connection to close.
        if ((r.method == "POST" || r.method == "PUT" || r.method == "PATCH") &&
            !r.has_header("Content-Length") && !r.has_header("Transfer-Encoding")) {
            r.headers.emplace("Content-Length", "0");
        }
        // A length no body can have is answered at once, before any of the
        // body is read (or waited for); the connection closes after it.
        if (auto refusal = lengthRefusal(r)) {
            writeError(res, *refusal);
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Lets the library go on to look for a matching route.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_post_routing_handler([test](const Request& req, Response& res) {
        if (test) test->endRequest(req, res);
    });
    svr.set_error_handler([](const Request&, Response& res) {
        // Handlers have already written a body for their own errors. Only the bare ones from the
        // library, such as an unknown address, get one here.
        if (!res.body.empty()) return;
        const char* code = codeForStatus(res.status);
        std::string c = code ? code : "http_" + std::to_string(res.status);
        std::string message = res.status == 404 ? "There is nothing at this address."
                                                : "The request could not be handled.";
        writeError(res, ApiError(res.status, c, message));
    });

    // Handlers that need an account call this first. An exception from it reaches run(), so the
    // rest of the handler is skipped.
    auto caller = [&svc](const Request& req) {
        return svc.authenticate(req.get_header_value("Authorization"));
    };
    // The handler is captured by value because the wrapper stays in the server after this function
    // has returned. A scripted answer comes before the handler, so the service isn't called at all
    // for that request.
    auto json = [](auto handler) {
        return [handler](const Request& req, Response& res) {
            if (scriptedAnswer(res)) return;
            run(res, [&] { handler(req, res); });
        };
    };
    // Routes that read their body themselves; in test mode the log sees it too.
    auto streaming = [test](auto handler) {
        return [handler, test](const Request& req, Response& res,
                               const httplib::ContentReader& reader) {
            // The body is dropped after the answer is prepared but before it is sent, so no unread
            // bytes are left to be taken for the next request.
            if (scriptedAnswer(res)) {
                drain(reader);
                return;
            }
            // This reader refers to the library's own, so it may be used only while the handler
            // runs and must not be stored.
            BodyReader read = [&reader, test](const BodyChunk& chunk) {
                return reader([&](const char* data, std::size_t len) {
                    if (test) test->appendBody(data, len);
                    // The consumer's result goes back to the library: false stops the reading. The
                    // chunk is logged first, so the log also holds one that the consumer turns
                    // down.
                    return chunk(data, len);
                });
            };
            run(res, [&] { handler(req, res, read); });
            // A refused body may be left unread; the connection can't be reused.
            if (res.status >= 400) res.set_header("Connection", "close");
        };
    };

    svr.Get("/", json([](const Request&, Response& res) {
                res.set_content("Halcyra development service\n", "text/plain");
            }));

    // Sign-in.
    svr.Post("/v1/auth/link", json([&svc](const Request& req, Response& res) {
                 writeJson(res, 200, svc.startLink(body(req)));
             }));
    svr.Get(R"(/v1/auth/link/([^/]+))", json([&svc](const Request& req, Response& res) {
                // Index 0 of the matches is the whole path; the pieces in parentheses start at 1.
                // "[^/]+" takes exactly one non-empty path segment.
                writeJson(res, 200, svc.linkStatus(req.matches[1]));
            }));
    svr.Get("/signin", json([&svc](const Request& req, Response& res) {
                auto session = query(req, "session");
                // A link without its session is treated as an unknown link, so it gets 404 and not
                // 400. An empty session is passed on to the service.
                if (!session) throw notFound("That sign-in link doesn't exist.");
                res.set_content(svc.signInPage(*session), "text/html; charset=utf-8");
            }));
    svr.Post("/v1/auth/start", json([&svc](const Request& req, Response& res) {
                 writeJson(res, 200, svc.authStart(body(req)));
             }));
    svr.Post("/v1/auth/verify", json([&svc](const Request& req, Response& res) {
                 writeJson(res, 200, svc.authVerify(body(req)));
             }));
    svr.Post("/v1/auth/signout", json([&svc, caller](const Request& req, Response& res) {
                 svc.signOut(caller(req));
                 // Status 204 means success without a body, so no JSON is written.
                 res.status = 204;
             }));

    // Account, devices, keys.
    svr.Get("/v1/me", json([&svc, caller](const Request& req, Response& res) {
                writeJson(res, 200, svc.me(caller(req)));
            }));
    svr.Get("/v1/devices", json([&svc, caller](const Request& req, Response& res) {
                writeJson(res, 200, svc.devices(caller(req)));
            }));
    svr.Delete(R"(/v1/devices/([^/]+))", json([&svc, caller](const Request& req, Response& res) {
                   svc.removeDevice(caller(req), req.matches[1]);
                   res.status = 204;
               }));
    svr.Get("/v1/keys", json([&svc, caller](const Request& req, Response& res) {
                writeJson(res, 200, svc.keys(caller(req)));
            }));
    svr.Put("/v1/keys", json([&svc, caller](const Request& req, Response& res) {
                // The caller is settled in a statement of its own. C++ leaves the order of a
                // call's arguments open, so with both inside one call a bad body could be reported
                // before a missing sign-in. The other routes with a signed-in caller and a body do
                // the same.
                auto c = caller(req);
                writeJson(res, 200, svc.putKeys(c, body(req)));
            }));

    // Tree and change feed.
    svr.Get("/v1/changes", json([&svc, caller](const Request& req, Response& res) {
                auto c = caller(req);
                // Both items go on as optional text, so the service can tell a first request
                // without `since` from a later one.
                writeJson(res, 200, svc.changes(c, query(req, "since"), query(req, "limit")));
            }));
    svr.Post("/v1/nodes", json([&svc, caller](const Request& req, Response& res) {
                 auto c = caller(req);
                 writeJson(res, 200, svc.createFolder(c, body(req)));
             }));
    svr.Patch(R"(/v1/nodes/([^/]+))", json([&svc, caller](const Request& req, Response& res) {
                  auto c = caller(req);
                  writeJson(res, 200, svc.updateNode(c, req.matches[1], body(req)));
              }));
    svr.Delete(R"(/v1/nodes/([^/]+))", json([&svc, caller](const Request& req, Response& res) {
                   auto c = caller(req);
                   auto purge = query(req, "purge");
                   // An absent item and "0" both move the node to the trash; only "1" purges it.
                   // Any other text, even an empty one, is refused before anything is touched, so
                   // a typing mistake isn't taken for either choice.
                   if (purge && *purge != "0" && *purge != "1") {
                       throw badRequest("The query item \"purge\" must be 0 or 1.");
                   }
                   if (purge && *purge == "1") {
                       svc.purgeNode(c, req.matches[1]);
                       res.status = 204;
                   } else {
                       // Trashing answers with JSON, while a purge above has nothing to send back.
                       writeJson(res, 200, svc.trashNode(c, req.matches[1]));
                   }
               }));
    svr.Post(R"(/v1/nodes/([^/]+)/restore)",
             json([&svc, caller](const Request& req, Response& res) {
                 auto c = caller(req);
                 writeJson(res, 200, svc.restoreNode(c, req.matches[1], body(req)));
             }));
    svr.Get("/v1/trash", json([&svc, caller](const Request& req, Response& res) {
                writeJson(res, 200, svc.trash(caller(req)));
            }));

    // Uploads.
    svr.Post("/v1/uploads", json([&svc, caller](const Request& req, Response& res) {
                 auto c = caller(req);
                 writeJson(res, 200, svc.startUpload(c, body(req)));
             }));
    svr.Get(R"(/v1/uploads/([^/]+))", json([&svc, caller](const Request& req, Response& res) {
                writeJson(res, 200, svc.uploadStatus(caller(req), req.matches[1]));
            }));
    svr.Delete(R"(/v1/uploads/([^/]+))", json([&svc, caller](const Request& req, Response& res) {
                   svc.abortUpload(caller(req), req.matches[1]);
                   res.status = 204;
               }));
    // A streaming route, because a part is far larger than the JSON limit. The part number goes on
    // as text, and the length may be absent, so the service gets both unchecked along with the
    // reader.
    svr.Put(R"(/v1/uploads/([^/]+)/parts/([^/]+))",
            streaming([&svc, caller](const Request& req, Response& res, const BodyReader& read) {
                auto c = caller(req);
                writeJson(res, 200,
                          svc.putPart(c, req.matches[1], req.matches[2], contentLength(req), read));
            }));
    svr.Post(R"(/v1/uploads/([^/]+)/part-urls)",
             json([&svc, caller](const Request& req, Response& res) {
                 auto c = caller(req);
                 writeJson(res, 200, svc.partURLs(c, req.matches[1], body(req)));
             }));
    // Shares its beginning with the part upload above, but the patterns can't be confused: this
    // one ends at "parts" and the method differs.
    svr.Post(R"(/v1/uploads/([^/]+)/parts)",
             json([&svc, caller](const Request& req, Response& res) {
                 auto c = caller(req);
                 writeJson(res, 200, svc.recordParts(c, req.matches[1], body(req)));
             }));
    svr.Post(R"(/v1/uploads/([^/]+)/complete)",
             json([&svc, caller](const Request& req, Response& res) {
                 auto c = caller(req);
                 writeJson(res, 200, svc.completeUpload(c, req.matches[1], body(req)));
             }));

    // Content.
    svr.Get(R"(/v1/content/([^/]+)/url)", json([&svc, caller](const Request& req, Response& res) {
                auto c = caller(req);
                writeJson(res, 200, svc.contentURL(c, req.matches[1]));
            }));
    svr.Get(R"(/v1/content/([^/]+))", json([&svc, caller](const Request& req, Response& res) {
                auto c = caller(req);
                // The service looks up the object for this caller first; its path and size then
                // decide the answer, including any range.
                serveContent(req, res, svc.content(c, req.matches[1]));
            }));

    // Storage behind signed URLs: no bearer token; the signature in the query decides.
    if (!svc.options().noDirect) {
        svr.Put(R"(/storage/parts/([^/]+)/([^/]+))",
                streaming([&svc](const Request& req, Response& res, const BodyReader& read) {
                    std::string etag = svc.storePart(req.matches[1], req.matches[2],
                                                     signedQuery(req), contentLength(req), read);
                    res.status = 200;
                    // HTTP wants an entity tag in double quotes; the service gives it without
                    // them.
                    res.set_header("ETag", "\"" + etag + "\"");
                }));
        svr.Get(R"(/storage/objects/([^/]+))", json([&svc](const Request& req, Response& res) {
                    // Uses the same sending code as the signed-in content route, so ranges and the
                    // scripted `ignoreRange` work alike on both.
                    serveContent(req, res, svc.storedObject(req.matches[1], signedQuery(req)));
                }));
    }

    // Shares.
    svr.Post("/v1/shares", json([&svc, caller](const Request& req, Response& res) {
                 auto c = caller(req);
                 writeJson(res, 200, svc.createShare(c, body(req)));
             }));
    svr.Get("/v1/shares", json([&svc, caller](const Request& req, Response& res) {
                writeJson(res, 200, svc.shares(caller(req)));
            }));
    svr.Delete(R"(/v1/shares/([^/]+))", json([&svc, caller](const Request& req, Response& res) {
                   svc.revokeShare(caller(req), req.matches[1]);
                   res.status = 204;
               }));
    // Open to anyone with the address: no caller is asked for, and the page is HTML instead of
    // JSON.
    svr.Get(R"(/s/([^/]+))", json([&svc](const Request& req, Response& res) {
                res.set_content(svc.sharePage(req.matches[1]), "text/html; charset=utf-8");
            }));

    // File requests: the owner's side.
    svr.Post("/v1/requests", json([&svc, caller](const Request& req, Response& res) {
                 auto c = caller(req);
                 writeJson(res, 200, svc.createRequest(c, body(req)));
             }));
    svr.Get("/v1/requests", json([&svc, caller](const Request& req, Response& res) {
                writeJson(res, 200, svc.requests(caller(req)));
            }));
    svr.Get("/v1/requests/items", json([&svc, caller](const Request& req, Response& res) {
                writeJson(res, 200, svc.requestItems(caller(req)));
            }));
    // The pattern for deleting a whole request further down can't catch this address, because it
    // allows only one segment after "requests/".
    svr.Delete(R"(/v1/requests/items/([^/]+))",
               json([&svc, caller](const Request& req, Response& res) {
                   svc.discardRequestItem(caller(req), req.matches[1]);
                   res.status = 204;
               }));
    svr.Post(R"(/v1/requests/items/([^/]+)/adopt)",
             json([&svc, caller](const Request& req, Response& res) {
                 auto c = caller(req);
                 writeJson(res, 200, svc.adoptRequestItem(c, req.matches[1], body(req)));
             }));
    svr.Delete(R"(/v1/requests/([^/]+))", json([&svc, caller](const Request& req, Response& res) {
                   svc.revokeRequest(caller(req), req.matches[1]);
                   res.status = 204;
               }));

    // File requests: the sending side, public. What a sender needs to seal
    // for the owner, and the sending of one sealed item: the stored content as
    // the body, the sealed values in headers.
    svr.Get(R"(/v1/inbound/([^/]+))", json([&svc](const Request& req, Response& res) {
                writeJson(res, 200, svc.inboundInfo(req.matches[1]));
            }));
    svr.Post(
        R"(/v1/inbound/([^/]+)/items)",
        streaming([&svc](const Request& req, Response& res, const BodyReader& read) {
            // An absent header becomes nullopt and an empty one stays "", so the service can tell
            // them apart.
            auto header = [&req](const char* name) -> std::optional<std::string> {
                if (!req.has_header(name)) return std::nullopt;
                return req.get_header_value(name);
            };
            // The fields are filled by position, so this order must match the declaration of
            // InboundItem.
            InboundItem item{header("Halcyra-Size"), header("Halcyra-Sealed-Key"),
                             header("Halcyra-Sealed-Name"), header("Halcyra-Ephemeral-Public-Key")};
            // The length and the reader go along with the header values, so the service can look
            // at those before it takes any of the body.
            writeJson(res, 200, svc.receiveItem(req.matches[1], item, contentLength(req), read));
        }));
    svr.Get(R"(/r/([^/]+))", json([&svc](const Request& req, Response& res) {
                res.set_content(svc.requestPage(req.matches[1]), "text/html; charset=utf-8");
            }));

    // Test controls: only in test mode.
    if (test) {
        // Unlike json(), this wrapper gives no scripted answers. Otherwise a fault that matches
        // every request could also block the call that clears it.
        auto control = [](auto handler) {
            return [handler](const Request& req, Response& res) {
                run(res, [&] { handler(req, res); });
            };
        };
        svr.Post("/test/faults", control([test](const Request& req, Response& res) {
                     // Takes the raw text and not body(), so the 1 MiB limit and the rule that a
                     // body is one object don't apply here.
                     writeJson(res, 200, test->addFaults(req.body));
                 }));
        svr.Get("/test/faults", control([test](const Request&, Response& res) {
                    writeJson(res, 200, test->faults());
                }));
        svr.Delete("/test/faults", control([test](const Request&, Response& res) {
                       test->clearFaults();
                       res.status = 204;
                   }));
        svr.Post("/test/holds/release", control([test](const Request& req, Response& res) {
                     // The name of the hold is a required string; without it the answer is 400 and
                     // nothing is released.
                     test->release(body(req).str("hold"));
                     res.status = 204;
                 }));
        svr.Get("/test/requests", control([test](const Request&, Response& res) {
                    writeJson(res, 200, test->requests());
                }));
        svr.Delete("/test/requests", control([test](const Request&, Response& res) {
                       test->clearRequests();
                       res.status = 204;
                   }));
        // A POST although it only looks things up, because the search terms come as a JSON body.
        svr.Post("/test/requests/search", control([test](const Request& req, Response& res) {
                     writeJson(res, 200, test->search(body(req)));
                 }));
    }
}

}  // namespace hcdev
