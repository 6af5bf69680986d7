// The update facility's requests to the update server: the check and the signed download.
// Portable: every request goes through the platform's HTTP client.
#include <chrono>
#include <limits>
#include <new>

#include "platform/http_client.hpp"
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

Result<std::string> Updater::download(const Update& update) const {
    platform::HttpRequest request;
    request.url = update.download_url;
    request.accept = "application/octet-stream";
    request.user_agent = m_settings.user_agent;
    auto response = fetch_whole(request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return fail("Download request failed with status: " +
                    platform::http_status_text(response->status));
    if (auto verified = verify(package_bytes(response->body), update.signature); !verified)
        return std::unexpected(verified.error());
    return std::move(response->body);
}

Result<void> Updater::verify(std::span<const std::uint8_t> package,
                             const std::string& signature) const {
    auto sig = MinisignSignature::parse_base64(signature);
    if (!sig) return std::unexpected(sig.error());
    return minisign_verify(m_key, *sig, package);
}

}  // namespace merivane
