// The tools' one failure value. Every failure names the step it happened in; the video layer adds
// FFmpeg's own description and the time the video had been read to.
//
// What a user sees stays each tool's fixed line ("no video track", "read failed: " + text, "no
// frame at 1.5"); the step and the time go to one more line on standard error, before it, when
// TV_DEBUG is set to a non-empty value (see fail in out.h).
#pragma once

#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tv {

// Where a run failed: the first four are the video layer's (opening the file and finding its video
// stream and decoder; reading packets; decoding them; turning a frame into BGRA), the next two the
// output's; then reading a tool's environment settings, and loading or running a model.
enum class Stage { open, demux, decode, convert, encode, output, setting, model };

std::string_view stage_name(Stage stage);

// Not a time: the failure came before the first frame (or outside the video).
inline constexpr double NO_TIME = NAN;

struct Error {
    Stage stage = Stage::open;
    std::string text;       // FFmpeg's description of its error code, or the tools' own words
    double time = NO_TIME;  // seconds on the video's timeline reached when it failed
};

// "decode at 1.2 s: Invalid data found when processing input" (the time left out when none).
std::string describe(const Error& e);

// A value or the Error that stopped it.
template <class T>
class [[nodiscard]] Result {
  public:
    // Anything T can be made from (a FrameView or nullopt for an optional<FrameView>).
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
        : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    Error& error() { return std::get<1>(v_); }
    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

// Success with nothing to return, or the Error.
using Status = Result<std::monostate>;
inline Status ok_status() {
    return std::monostate{};
}

}  // namespace tv
