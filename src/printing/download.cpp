#include "printing/download.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "printing/pdf_signature.hpp"

namespace merivane {
namespace {

// The media type a server gave, fit for a reply: printable ASCII, at most 100 bytes.
std::string shown_type(std::string_view type) {
    std::string shown;
    for (char c : type.substr(0, 100)) shown.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    return shown;
}

// Takes the final response of the transfer: checks its status, creates the file and writes
// each piece of the body before the next is read. The first 1024 bytes must carry the PDF
// signature; a document that does not is refused as soon as that is clear.
class PrintFileReceiver : public platform::HttpReceiver {
  public:
    explicit PrintFileReceiver(const std::filesystem::path& file) : m_file(file) {}

    Result<void> on_response(long code) override {
        if (code < 200 || code > 299)
            return fail("下载 PDF 失败，HTTP " + platform::http_status_text(code));
        // A planted link is refused, never followed. The file is open for reading too: the
        // print step reads the document through this handle.
        auto created = platform::OutputFile::create(m_file);
        if (!created) return fail("创建临时文件失败: " + created.error().text);
        m_output = std::move(*created);
        return {};
    }

    void on_content_type(std::string_view type) override { m_type = shown_type(type); }

    Result<void> on_body(std::span<const char> piece) override {
        if (m_signature == PdfSignature::undecided) {
            std::size_t room = kPdfSignatureWindow - m_head.size();
            m_head.append(piece.data(), std::min(room, piece.size()));
            m_signature = check_pdf_signature(m_head, false);
            if (m_signature == PdfSignature::absent) return fail(not_a_pdf());
        }
        if (auto written = m_output.write(piece); !written)
            return fail("写入临时文件失败: " + written.error().text);
        return {};
    }

    // Called once the whole body has arrived.
    Result<void> on_end() {
        if (m_signature == PdfSignature::undecided)
            m_signature = check_pdf_signature(m_head, true);
        if (m_signature == PdfSignature::absent) return fail(not_a_pdf());
        return {};
    }

    // The written file, still open for reading; empty when it was never created.
    OpenFile take() { return std::move(m_output); }

  private:
    // What came instead of a PDF: the server's media type and how the body began.
    std::string not_a_pdf() const {
        std::string type = m_type ? "Content-Type: " + *m_type : "没有 Content-Type";
        std::string what = m_head.empty() ? "内容为空" : "开头 1024 字节内没有 %PDF- 标记";
        return "下载 PDF 失败: 服务器返回的不是 PDF 文档（" + type + "，" + what + "）";
    }

    const std::filesystem::path& m_file;
    platform::OutputFile m_output;
    std::optional<std::string> m_type;
    std::string m_head;
    PdfSignature m_signature = PdfSignature::undecided;
};

std::mutex cookie_source_mutex;
DownloadCookieSource installed_cookie_source;

DownloadCookieSource cookie_source() {
    std::lock_guard lock(cookie_source_mutex);
    return installed_cookie_source;
}

// The Cookie header of one request: the source's cookies for `url`, in scope of that address.
std::string cookie_header_for(const DownloadCookieSource& source, const std::string& url) {
    Result<std::vector<WebCookie>> cookies = fail("no answer");
    try {
        cookies = source(url);
    } catch (const std::exception& e) {
        cookies = fail(e.what());
    }
    if (!cookies) {
        // The reason only, never a cookie.
        log_error("读取网页 Cookie 失败，下载请求不带 Cookie: " + cookies.error().text);
        return {};
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return cookie_header(*cookies, url, now);
}

}  // namespace

void set_download_cookie_source(DownloadCookieSource source) {
    std::lock_guard lock(cookie_source_mutex);
    installed_cookie_source = std::move(source);
}

Result<OpenFile> download_pdf_blocking(const std::string& url, const std::filesystem::path& file,
                                       const DownloadLimits& limits) {
    platform::HttpRequest request;
    request.url = url;
    request.accept = "*/*";
    request.connect_timeout = limits.connect;
    request.stall_timeout = limits.no_data;
    if (auto source = cookie_source()) {
        request.cookie_header = [source = std::move(source)](const std::string& address) {
            return cookie_header_for(source, address);
        };
    }
    PrintFileReceiver receiver(file);
    auto status = platform::http_get_stream(request, receiver);
    Result<void> whole;
    if (status) whole = receiver.on_end();
    // Every write is in the file for whoever reads it through this handle, which stays open
    // for the print step.
    OpenFile written = receiver.take();
    if (!status || !whole) {
        // Nothing of a document that did not arrive whole, or is not a PDF, stays behind to be
        // printed by mistake. Only a file this download made is removed.
        if (written) {
            (void)written.close();
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
        if (!whole) return fail(whole.error().text);
    }
#ifdef _WIN32
    // The print step of this build does not read the document: the file is closed, so that
    // nothing holds it against the next job.
    if (status && written) {
        if (auto closed = written.close(); !closed)
            return fail("写入临时文件失败: " + closed.error().text);
        return OpenFile();
    }
#endif
    if (status) return written;
    const auto& failure = status.error();
    switch (failure.stage) {
        case platform::HttpStage::setup:
            return fail("创建 HTTP 客户端失败: " + failure.text);
        case platform::HttpStage::request:
            return fail("下载 PDF 失败: " + failure.text);
        case platform::HttpStage::body:
            return fail("读取下载内容失败: " + failure.text);
        case platform::HttpStage::receiver:
            break;
    }
    return fail(failure.text);
}

asio::awaitable<Result<OpenFile>> download_pdf(std::string url, std::filesystem::path file,
                                               DownloadLimits limits) {
    // Named, not a temporary: g++ 12 destroys the captures of a lambda temporary inside a
    // co_await expression twice.
    auto transfer = [url = std::move(url), file = std::move(file), limits] {
        return download_pdf_blocking(url, file, limits);
    };
    co_return co_await run_blocking(std::move(transfer));
}

namespace {

// True when `text` is well-formed UTF-8 without control characters.
bool is_printable_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80   ? 1
                             : byte < 0xC2 ? 0
                             : byte < 0xE0 ? 2
                             : byte < 0xF0 ? 3
                             : byte < 0xF5 ? 4
                                           : 0;
        if (length == 0 || i + length > text.size()) return false;
        if (length == 1 && (byte < 0x20 || byte == 0x7F)) return false;
        if (length > 1) {
            // The second byte of a few lead bytes has a narrower range, which rules out
            // overlong forms, UTF-16 surrogates and code points beyond U+10FFFF.
            auto second = static_cast<unsigned char>(text[i + 1]);
            unsigned char low = byte == 0xE0 ? 0xA0 : byte == 0xF0 ? 0x90 : 0x80;
            unsigned char high = byte == 0xED ? 0x9F : byte == 0xF4 ? 0x8F : 0xBF;
            if (second < low || second > high) return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// The path of an absolute address (RFC 3986: scheme ":" ["//" authority] path), still
// percent-encoded; nullopt for text that is not such an address.
std::optional<std::string_view> address_path(std::string_view url) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    }
    auto colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(i > 0 && other)) return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        rest.remove_prefix(std::min(rest.size(), rest.find_first_of("/?#")));
    }
    return rest.substr(0, rest.find_first_of("?#"));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences decoded; a "%" that does not start one stays as it is.
std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            decoded.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

}  // namespace

std::string document_title(const std::string& url, const std::string& fallback) {
    auto path = address_path(url);
    if (!path) return fallback;
    std::string_view encoded = *path;
    encoded.remove_prefix(std::min(encoded.size(), encoded.rfind('/') + 1));
    // Dot segments name folders, not documents.
    if (encoded == "." || encoded == "..") return fallback;
    std::string segment = percent_decode(encoded);
    if (segment.empty() || !is_printable_utf8(segment)) return fallback;
    // The print system keeps at most 255 bytes of a job's name; cut at a character boundary.
    if (segment.size() > 255) {
        std::size_t cut = 255;
        while (cut > 0 && (static_cast<unsigned char>(segment[cut]) & 0xC0) == 0x80) --cut;
        segment.resize(cut);
    }
    return segment;
}

}  // namespace merivane
