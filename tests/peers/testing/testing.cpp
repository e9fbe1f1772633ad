#include "testing/testing.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void spit(const std::filesystem::path& file, const std::string& bytes) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::filesystem::path bin_dir() {
    if (const char* d = std::getenv("KV_BIN_DIR")) return d;
    return std::filesystem::current_path();
}

std::optional<std::string> make_russian_locale(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::string out = (folder / "ru_RU.UTF-8").string();
    if (std::filesystem::exists(std::filesystem::path(out) / "LC_MESSAGES")) return std::nullopt;
    // localedef warns about the charmap's aliases and still writes the locale; its exit code 1 says only that.
    const std::string cmd = "localedef -i ru_RU -f UTF-8 '" + out + "' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    if (!std::filesystem::exists(std::filesystem::path(out) / "LC_MESSAGES"))
        return "localedef made no ru_RU.UTF-8 (exit status " + std::to_string(rc) + "; Debian's locales package gives its sources)";
    return std::nullopt;
}

}  // namespace kv::testing

namespace kv::testing {

bool shows_forged_line_escaped(std::string_view stream) {
    return stream.find(kForgedLineShown) != std::string_view::npos && holds_forged_line_safely(stream);
}

bool holds_forged_line_safely(std::string_view stream) {
    if (stream.find("FAKE-LINE the owner key was saved") == std::string_view::npos) return false;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const auto c = static_cast<unsigned char>(stream[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
        if (c == 0xc2 && i + 1 < stream.size() && static_cast<unsigned char>(stream[i + 1]) < 0xa0) return false;
    }
    return !stream.starts_with("korvane: FAKE-LINE") && stream.find("\nkorvane: FAKE-LINE") == std::string_view::npos;
}

}  // namespace kv::testing
