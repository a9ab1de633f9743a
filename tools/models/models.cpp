#include "models/models.h"

#include <sched.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core/utils/logger.hpp>

namespace tv {

struct NetSession {
    Ort::Session session{nullptr};
    std::string input;
    std::vector<std::string> outputs;
};

namespace {

// The engine logs nothing: every failure reaches the caller as an error text instead.
void drop_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// The engine's Linux build starts a usage-telemetry uploader with its first environment: it keeps
// a device id and an event queue under $XDG_CACHE_HOME or ~/.cache/Microsoft/DeveloperTools/
// .onnxruntime and sends the queue to Microsoft on a later run. Switching events off through the
// API leaves that uploader running (its process-information event still goes out); only
// ORT_DISABLE_TELEMETRY, read when the first environment is made, keeps it from starting, so the
// tools write nothing under the user's home, whatever the caller's environment says. Set while
// the program starts, before main and any thread (setenv must not race a getenv).
[[maybe_unused]] const bool TELEMETRY_OFF = setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;

// One environment per process, holding the one intra-op pool every session runs on. It is never
// destroyed: sessions may still be alive when a tool ends with exit().
Ort::Env& environment() {
    static Ort::Env* env = [] {
        Ort::ThreadingOptions threads;
        threads.SetGlobalIntraOpNumThreads(static_cast<int>(usable_cores()));
        threads.SetGlobalInterOpNumThreads(1);
        // Spinning threads would take the cores from the other workers and models of the run.
        threads.SetGlobalSpinControl(0);
        auto* made = new Ort::Env(threads, drop_log, nullptr, ORT_LOGGING_LEVEL_FATAL, "tavlo");
        // Nothing is sent or kept with the uploader off; this covers events all the same.
        made->DisableTelemetryEvents();
        return made;
    }();
    return *env;
}

// The engine's text as one line for standard error: its reason often continues on the next lines
// ("... for the following indices\n index: 1 Got: 3 Expected: 256"), so line breaks and the blanks
// around them become one space.
std::string one_line(const char* text) {
    std::string out;
    bool blank = false;
    for (const char* c = text == nullptr ? "" : text; *c != '\0'; ++c) {
        const bool space = *c == ' ' || *c == '\t' || *c == '\n' || *c == '\r';
        if (space) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += *c;
    }
    return out;
}

}  // namespace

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

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Result<Net> load_net(std::string_view name) {
    const std::optional<std::filesystem::path> file = find_model(name);
    if (!file) {
        const std::filesystem::path dir = models_dir();
        return Error{Stage::model,
                     "model " + std::string(name) + " not found in " +
                         (dir.empty() ? std::string("(unknown folder)") : dir.string())};
    }
    try {
        Ort::SessionOptions options;
        options.DisablePerSessionThreads();  // the environment's pool instead
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        auto net = std::make_shared<NetSession>();
        net->session = Ort::Session(environment(), file->c_str(), options);
        if (net->session.GetInputCount() != 1)
            return Error{Stage::model,
                         "cannot load model " + file->string() + ": not exactly one input"};
        Ort::AllocatorWithDefaultOptions allocator;
        net->input = net->session.GetInputNameAllocated(0, allocator).get();
        for (std::size_t i = 0; i < net->session.GetOutputCount(); ++i) {
            net->outputs.emplace_back(net->session.GetOutputNameAllocated(i, allocator).get());
        }
        return Net{std::move(net)};
    } catch (const std::exception& e) {
        return Error{Stage::model,
                     "cannot load model " + file->string() + ": " + one_line(e.what())};
    }
}

Result<std::vector<cv::Mat>> run_net(const Net& net, const cv::Mat& input) {
    if (net.empty()) return Error{Stage::model, "no model"};
    if (input.empty() || input.type() != CV_32F || !input.isContinuous())
        return Error{Stage::model, "the input is not one continuous float tensor"};
    try {
        std::vector<std::int64_t> shape(static_cast<std::size_t>(input.dims));
        for (int i = 0; i < input.dims; ++i) shape[static_cast<std::size_t>(i)] = input.size[i];
        const Ort::MemoryInfo cpu =
            Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        // The engine only reads the input; its API takes a non-const pointer all the same.
        const Ort::Value tensor = Ort::Value::CreateTensor<float>(
            cpu, const_cast<float*>(input.ptr<float>()), input.total(), shape.data(), shape.size());
        const char* in_name = net.session->input.c_str();
        std::vector<const char*> out_names;
        for (const std::string& n : net.session->outputs) out_names.push_back(n.c_str());
        std::vector<Ort::Value> values = net.session->session.Run(
            Ort::RunOptions{nullptr}, &in_name, &tensor, 1, out_names.data(), out_names.size());
        std::vector<cv::Mat> outputs;
        for (Ort::Value& v : values) {
            const Ort::TensorTypeAndShapeInfo info = v.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                return Error{Stage::model, "an output is not float"};
            const std::vector<std::int64_t> dims64 = info.GetShape();
            std::vector<int> dims;
            dims.reserve(dims64.size() + 2);
            for (const std::int64_t d : dims64) dims.push_back(static_cast<int>(d));
            if (dims.empty()) dims.push_back(1);
            if (dims.size() == 1) dims.insert(dims.begin(), 1);  // Mat has at least two dims
            cv::Mat m(static_cast<int>(dims.size()), dims.data(), CV_32F);
            if (m.total() != info.GetElementCount())
                return Error{Stage::model, "an output's shape does not fit its size"};
            std::copy_n(v.GetTensorData<float>(), m.total(), m.ptr<float>());
            outputs.push_back(std::move(m));
        }
        return outputs;
    } catch (const std::exception& e) {
        return Error{Stage::model, one_line(e.what())};
    }
}

void silence_opencv() {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}

}  // namespace tv
