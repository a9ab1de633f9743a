#include "models/models.h"

#include <cstdlib>
#include <system_error>

#include <opencv2/core/utils/logger.hpp>

namespace tv {

std::filesystem::path models_dir() {
    if (const char* env = std::getenv("TV_MODELS"); env != nullptr && *env != '\0') return env;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    std::filesystem::path beside = exe.parent_path() / "models";
    if (std::filesystem::is_directory(beside, ec)) return beside;
    return (exe.parent_path() / "../share/tavlo/tools/models").lexically_normal();
}

std::optional<std::filesystem::path> find_model(std::string_view name) {
    const std::filesystem::path dir = models_dir();
    if (dir.empty() || name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    std::filesystem::path file = dir / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

LoadedNet load_net(std::string_view name) {
    LoadedNet out;
    const std::optional<std::filesystem::path> file = find_model(name);
    if (!file) {
        const std::filesystem::path dir = models_dir();
        out.error = "model " + std::string(name) + " not found in " +
                    (dir.empty() ? std::string("(unknown folder)") : dir.string());
        return out;
    }
    try {
        out.net = cv::dnn::readNetFromONNX(file->string());
    } catch (const cv::Exception& e) {
        // OpenCV's text for a graph it cannot take runs over several lines; the first says what.
        out.error =
            "cannot load model " + file->string() + ": " + e.err.substr(0, e.err.find('\n'));
        return out;
    } catch (const std::exception& e) {
        out.error = "cannot load model " + file->string() + ": " + e.what();
        return out;
    }
    if (out.net.empty()) out.error = "cannot load model " + file->string() + ": empty network";
    return out;
}

void silence_opencv() {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}

}  // namespace tv
