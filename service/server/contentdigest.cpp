#include "contentdigest.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <dlfcn.h>

#include <atomic>
#include <future>
#include <system_error>

namespace aiservice {

namespace {

const size_t kSideBySideBytes = 256 * 1024;

std::string toHex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

#define NPDFAIBM_TEXT(x) #x
#define NPDFAIBM_NUMBER_TEXT(x) NPDFAIBM_TEXT(x)

// OpenSSL's libcrypto, loaded when the first digest is wanted rather than with the program:
// loading it took 1.5-3.5 ms of every start of a program that links it, and a program that
// embeds the service wants its first digest only once an upload begins (a thread of the
// service loads it as the service starts, see prepare()).
struct Crypto {
    decltype(&EVP_MD_CTX_new) newContext = nullptr;
    decltype(&EVP_MD_CTX_free) freeContext = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
    decltype(&EVP_md5) md5 = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    std::string error; // empty once every function is found
};

template <typename Function>
bool resolve(void* library, const char* name, Function* function, std::string* error)
{
    *function = reinterpret_cast<Function>(::dlsym(library, name));
    if (!*function && error->empty())
        *error = std::string("OpenSSL's libcrypto has no ") + name;
    return *function != nullptr;
}

enum LoadState { NotLoaded, Loaded, LoadFailed };
std::atomic<int> g_loadState { NotLoaded };

const Crypto& crypto()
{
    // Loaded once, by whichever thread comes first; the others wait for it.
    static const Crypto loaded = [] {
        Crypto c;
        const char name[] = "libcrypto.so." NPDFAIBM_NUMBER_TEXT(OPENSSL_VERSION_MAJOR);
        void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* reason = ::dlerror();
            c.error = std::string("cannot load OpenSSL's ") + name + (reason ? std::string(": ") + reason : "");
            g_loadState.store(LoadFailed);
            return c;
        }
        resolve(library, "EVP_MD_CTX_new", &c.newContext, &c.error);
        resolve(library, "EVP_MD_CTX_free", &c.freeContext, &c.error);
        resolve(library, "EVP_DigestInit_ex", &c.init, &c.error);
        resolve(library, "EVP_DigestUpdate", &c.update, &c.error);
        resolve(library, "EVP_DigestFinal_ex", &c.final, &c.error);
        resolve(library, "EVP_md5", &c.md5, &c.error);
        resolve(library, "EVP_sha256", &c.sha256, &c.error);
        g_loadState.store(c.error.empty() ? Loaded : LoadFailed);
        return c;
    }();
    return loaded;
}

} // namespace

struct ContentDigest::State {
    EVP_MD_CTX* md5 = nullptr;
    EVP_MD_CTX* sha256 = nullptr;
};

ContentDigest::ContentDigest()
    : m_state(new State)
{
}

ContentDigest::~ContentDigest()
{
    if (!m_state->md5)
        return;
    const Crypto& c = crypto();
    c.freeContext(m_state->md5);
    c.freeContext(m_state->sha256);
}

bool ContentDigest::start()
{
    // With the first bytes, not at construction: an upload's first request need not wait
    // for OpenSSL to load. Without OpenSSL a digest stays empty.
    const Crypto& c = crypto();
    if (!c.error.empty())
        return false;
    if (!m_state->md5) {
        m_state->md5 = c.newContext();
        m_state->sha256 = c.newContext();
        c.init(m_state->md5, c.md5(), nullptr);
        c.init(m_state->sha256, c.sha256(), nullptr);
    }
    return true;
}

void ContentDigest::add(const char* data, size_t size)
{
    if (size == 0 || !start())
        return;
    const Crypto& c = crypto();
    // The two digests of a large block are taken side by side: one after the other (2.3 ms a
    // MiB, MD5 1.6 of them) they fell behind the parts of an upload on a busy machine, and
    // the completion waited for the rest.
    if (size >= kSideBySideBytes) {
        try {
            std::future<void> sha256 = std::async(std::launch::async,
                                                  [&] { c.update(m_state->sha256, data, size); });
            c.update(m_state->md5, data, size);
            sha256.get();
            return;
        } catch (const std::system_error&) {
            // No thread to be had: one after the other, below. std::async throws before it
            // starts anything, so the SHA-256 state is untouched.
        }
    }
    c.update(m_state->md5, data, size);
    c.update(m_state->sha256, data, size);
}

void ContentDigest::finish(std::string* md5Hex, std::string* sha256Hex)
{
    if (!start()) {
        md5Hex->clear();
        sha256Hex->clear();
        return;
    }
    const Crypto& c = crypto();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    c.final(m_state->md5, digest, &length);
    *md5Hex = toHex(digest, length);
    c.final(m_state->sha256, digest, &length);
    *sha256Hex = toHex(digest, length);
}

void ContentDigest::prepare()
{
    ContentDigest digest;
    digest.start();
}

bool ContentDigest::isAvailable(std::string* why)
{
    const Crypto& c = crypto();
    if (why)
        *why = c.error;
    return c.error.empty();
}

bool ContentDigest::knownUnavailable(std::string* why)
{
    return g_loadState.load() == LoadFailed && !isAvailable(why);
}

bool ContentDigest::isValidMd5Hex(const std::string& text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace aiservice
