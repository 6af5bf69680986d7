// The update facility's requests to the update server: the check and the signed download.
// Portable: every request goes through the platform's HTTP client.
#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/paths.hpp"
#include "updater/release.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

struct WholeResponse {
    long status = 0;
    std::string body;
};

// Keeps the final response's body in memory.
class WholeBody : public platform::HttpReceiver {
  public:
    Result<void> on_response(long status) override {
        m_response.status = status;
        return {};
    }
    void on_announced_length(std::uint64_t bytes) override {
        // Room for the announced length up front keeps one copy of a large package in memory
        // instead of the doubling steps of a growing buffer. A wrong announcement costs only
        // the room.
        if (bytes == 0 || bytes >= m_response.body.max_size()) return;
        try {
            m_response.body.reserve(static_cast<std::size_t>(bytes));
        } catch (const std::bad_alloc&) {
        }
    }
    Result<void> on_body(std::span<const char> piece) override {
        try {
            m_response.body.append(piece.data(), piece.size());
        } catch (const std::bad_alloc&) {
            return fail("the response is larger than the memory available for it");
        }
        return {};
    }
    WholeResponse take() { return std::move(m_response); }

  private:
    WholeResponse m_response;
};

// A GET that follows redirects and keeps the whole body. Fails only when no whole HTTP answer
// arrived; any status is a response.
Result<WholeResponse> fetch_whole(const platform::HttpRequest& request) {
    WholeBody receiver;
    auto status = platform::http_get_stream(request, receiver);
    if (!status) {
        if (status.error().stage == platform::HttpStage::receiver)
            return fail(std::move(status.error().text));
        return fail("error sending request for url (" + request.url + "): " + status.error().text);
    }
    return receiver.take();
}

// Takes the package as it arrives: each piece goes into the signature check and the file before
// the next is read, so no more than one piece is held, whatever the package's size.
class PackageReceiver : public platform::HttpReceiver {
  public:
    PackageReceiver(const std::filesystem::path& folder, std::string prefix,
                    MinisignVerifier& verifier)
        : m_folder(folder), m_prefix(std::move(prefix)), m_verifier(verifier) {}
    ~PackageReceiver() override { discard(); }

    Result<void> on_response(long status) override {
        if (status < 200 || status > 299)
            return fail("Download request failed with status: " +
                        platform::http_status_text(status));
        auto created = platform::OutputFile::create_temp(m_folder, m_prefix, ".part", m_path);
        if (!created)
            return fail("cannot create a temporary file in " + platform::utf8_from_path(m_folder) +
                        ": " + created.error().text);
        m_output = std::move(*created);
        return {};
    }

    Result<void> on_body(std::span<const char> piece) override {
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        if (auto added = m_verifier.add(bytes); !added) return added;
        if (auto written = m_output.write(piece); !written) return write_failure(written.error());
        if (m_head.size() < PackageFile::kHeadSize)
            m_head.append(piece.data(),
                          std::min(piece.size(), PackageFile::kHeadSize - m_head.size()));
        m_size += piece.size();
        return {};
    }

    // Once the whole body has arrived: the verified, closed file; nothing is left behind when
    // the signature does not verify or the file cannot be completed.
    Result<PackageFile> finish() {
        if (auto verified = m_verifier.finish(); !verified) {
            discard();
            return std::unexpected(verified.error());
        }
        if (auto closed = m_output.close(); !closed) {
            discard();
            return write_failure(closed.error());
        }
        return PackageFile(std::exchange(m_path, {}), m_size, std::move(m_head));
    }

    // Closes and removes whatever was written.
    void discard() {
        (void)m_output.close();
        if (m_path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove(std::exchange(m_path, {}), ignored);
    }

  private:
    std::unexpected<Error> write_failure(const Error& error) const {
        return fail("cannot write " + platform::utf8_from_path(m_path) + ": " + error.text);
    }

    const std::filesystem::path& m_folder;
    std::string m_prefix;
    MinisignVerifier& m_verifier;
    platform::OutputFile m_output;
    std::filesystem::path m_path;  // the file once created, until it is handed on or removed
    std::string m_head;
    std::uint64_t m_size = 0;
};

}  // namespace

std::string_view bundle_type_name(BundleType type) {
    switch (type) {
        case BundleType::appimage:
            return "appimage";
        case BundleType::deb:
            return "deb";
        case BundleType::nsis:
            return "nsis";
        case BundleType::msi:
            return "msi";
        case BundleType::unknown:
            break;
    }
    return "unknown";
}

Updater::Updater(UpdaterSettings settings, RunningCopy copy, MinisignPublicKey key, SemVer current,
                 InstallMode mode)
    : m_settings(std::move(settings)),
      m_copy(std::move(copy)),
      m_key(key),
      m_current(std::move(current)),
      m_mode(mode) {}

Result<Updater> Updater::create(UpdaterSettings settings, RunningCopy copy) {
    if (settings.endpoints.empty()) return fail("no update endpoint is configured");
    auto key = MinisignPublicKey::parse_base64(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto current = SemVer::parse(settings.current_version);
    if (!current) return std::unexpected(current.error());
    auto mode = parse_install_mode(settings.install_mode);
    if (!mode) return std::unexpected(mode.error());
    return Updater(std::move(settings), std::move(copy), *key, std::move(*current), *mode);
}

std::string Updater::platform_key() { return std::string(kTarget) + "-" + kArch; }

std::string Updater::check_url(const std::string& endpoint_template) const {
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", m_settings.current_version},
        {"target", kTarget},
        {"arch", kArch},
        {"bundle_type", std::string(bundle_type_name(m_copy.bundle))},
    };
    std::string url = endpoint_template;
    for (const auto& [name, value] : values) {
        std::string n(name);
        replace_all(url, "{{" + n + "}}", value);
        // Parsing the template as a URL may have percent-encoded the braces.
        replace_all(url, "%7B%7B" + n + "%7D%7D", value);
        replace_all(url, "%7b%7b" + n + "%7d%7d", value);
    }
    return url;
}

Result<std::optional<Update>> Updater::check() const {
    Error last_error{"no update endpoint is configured"};
    std::string kind =
        m_copy.bundle == BundleType::unknown ? "" : std::string(bundle_type_name(m_copy.bundle));
    for (const auto& endpoint : m_settings.endpoints) {
        platform::HttpRequest request;
        request.url = check_url(endpoint);
        request.accept = "application/json";
        request.user_agent = m_settings.user_agent;
        request.total_timeout = std::chrono::seconds(120);
        auto response = fetch_whole(request);
        if (!response) {
            last_error = response.error();
            continue;
        }
        if (response->status == 204) return std::optional<Update>{};
        if (response->status < 200 || response->status > 299) {
            last_error.text = "the update server answered with status: " +
                              platform::http_status_text(response->status);
            continue;
        }
        auto answer = parse_release_answer(response->body, platform_key(), kind);
        if (!answer) {
            last_error = answer.error();
            continue;
        }
        if (answer->version <= m_current) return std::optional<Update>{};
        Update update;
        update.version = answer->version.to_string();
        update.current_version = m_settings.current_version;
        update.notes = std::move(answer->notes);
        update.pub_date = std::move(answer->pub_date);
        update.download_url = std::move(answer->url);
        update.signature = std::move(answer->signature);
        return std::optional<Update>(std::move(update));
    }
    return std::unexpected(last_error);
}

Result<PackageFile> Updater::download(const Update& update) const {
    // A signature that cannot be read, or that names another key, fails before anything is
    // fetched or written.
    auto signature = MinisignSignature::parse_base64(update.signature);
    if (!signature) return std::unexpected(signature.error());
    auto verifier = MinisignVerifier::create(m_key, std::move(*signature));
    if (!verifier) return std::unexpected(verifier.error());
    auto folder = update_folder();
    if (!folder) return std::unexpected(folder.error());

    platform::HttpRequest request;
    request.url = update.download_url;
    request.accept = "application/octet-stream";
    request.user_agent = m_settings.user_agent;
    PackageReceiver receiver(*folder, "merivane-" + update.version + "-", *verifier);
    auto status = platform::http_get_stream(request, receiver);
    if (!status) {
        receiver.discard();
        if (status.error().stage == platform::HttpStage::receiver)
            return fail(std::move(status.error().text));
        return fail("error sending request for url (" + request.url + "): " + status.error().text);
    }
    return receiver.finish();
}

}  // namespace merivane
