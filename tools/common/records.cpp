#include "common/records.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace tv {

namespace {

using nlohmann::json;

// Deeper nesting than this is never a record of ours; refusing it before parsing keeps hostile
// input from costing unbounded stack or time anywhere in the JSON library.
constexpr int MAX_DEPTH = 256;

bool nesting_within_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The text as a JSON object, or nullopt for anything else (bad syntax, another type, too deep,
// a number beyond the double range such as 1e999, which the library reports as an error).
std::optional<json> parse_object(std::string_view text) {
    if (!nesting_within_limit(text)) return std::nullopt;
    try {
        json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (!j.is_object()) return std::nullopt;
        return j;
    } catch (const std::exception&) {
        return std::nullopt;  // allocation failure or a library fault: not a record
    }
}

// Reading of one key. `ok` turns false on a wrong type; the caller checks it once at the end.
struct Reader {
    const json& obj;
    bool ok = true;

    const json* find(const char* key) const {
        const auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }

    // Required string; null counts as a wrong type.
    std::string string(const char* key) {
        const json* v = find(key);
        if (!v || !v->is_string()) {
            ok = false;
            return {};
        }
        return v->get<std::string>();
    }

    // Required number (integers accepted); null counts as a wrong type.
    double number(const char* key) {
        const json* v = find(key);
        if (!v || !v->is_number()) {
            ok = false;
            return 0;
        }
        return v->get<double>();
    }

    // Optional number: absent or null is none.
    std::optional<double> opt_number(const char* key) {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_number()) {
            ok = false;
            return std::nullopt;
        }
        return v->get<double>();
    }

    // Optional boolean: absent or null is none.
    std::optional<bool> opt_bool(const char* key) {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_boolean()) {
            ok = false;
            return std::nullopt;
        }
        return v->get<bool>();
    }

    // Optional signed 64-bit integer: a JSON number written without fraction or exponent that
    // fits. 1.0 or 1e2 are floats to the JSON reader and count as fractions here.
    std::optional<std::int64_t> opt_int64(const char* key) {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(u);
        } else if (v->is_number_integer()) {
            return v->get<std::int64_t>();
        }
        ok = false;
        return std::nullopt;
    }
};

std::optional<Centre> decode_centre(const json& j) {
    if (!j.is_object()) return std::nullopt;
    Reader r{j};
    Centre c;
    c.t = r.number("t");
    c.x = r.number("x");
    c.y = r.number("y");
    if (!r.ok) return std::nullopt;
    return c;
}

// The kind and the optional point or box that a Select and a Seed both carry.
template <class Record>
void read_region(Reader& r, Record& rec) {
    rec.kind = r.string("kind");
    rec.x = r.opt_number("x");
    rec.y = r.opt_number("y");
    rec.w = r.opt_number("w");
    rec.h = r.opt_number("h");
}

}  // namespace

std::optional<Select> decode_select(std::string_view text) {
    const auto j = parse_object(text);
    if (!j) return std::nullopt;
    Reader r{*j};
    Select s;
    read_region(r, s);
    s.at = r.opt_number("at");
    if (!r.ok) return std::nullopt;
    return s;
}

std::optional<Opts> decode_opts(std::string_view text) {
    const auto j = parse_object(text);
    if (!j) return std::nullopt;
    Reader r{*j};
    Opts o;
    if (const auto f = r.opt_number("feather")) o.feather = *f;
    if (const auto i = r.opt_bool("invert")) o.invert = *i;
    if (const json* track = r.find("track"); track && !track->is_null()) {
        if (!track->is_array()) return std::nullopt;
        o.track.reserve(track->size());
        for (const json& e : *track) {
            const auto c = decode_centre(e);
            if (!c) return std::nullopt;
            o.track.push_back(*c);
        }
    }
    if (!r.ok) return std::nullopt;
    return o;
}

std::optional<Seed> decode_seed(std::string_view text) {
    const auto j = parse_object(text);
    if (!j) return std::nullopt;
    Reader r{*j};
    Seed s;
    read_region(r, s);
    s.at = r.number("at");
    s.index = r.opt_int64("index");
    if (!r.ok) return std::nullopt;
    return s;
}

}  // namespace tv
