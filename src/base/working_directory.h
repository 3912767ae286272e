// The folder every session keeps inside its local folder for its own work
// (partial downloads, the recycle folder), and the recycle folder in it.
// Every part of the program that walks, watches, filters or fills a session
// folder must agree on these names, so they are spelled here alone; the
// paths from the session folder are built from them at compile time.
#pragma once

#include <array>
#include <cstddef>

// The name of a session's working directory inside its folder.
inline constexpr char kWorkingDirectoryName[] = ".CorvexaWorkingDirectory";
// The name of the recycle folder inside the working directory.
inline constexpr char kRecycleFolderName[] = "#CorvRecycle";

namespace working_directory_detail {

// The concatenation of string literals, as a NUL-terminated array.
template <size_t... N>
constexpr auto Join(const char (&... parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> out{};
    size_t at = 0;
    auto append = [&out, &at](const char* part, size_t size) {
        for (size_t i = 0; i + 1 < size; ++i) out[at++] = part[i];
    };
    (append(parts, N), ...);
    out[at] = '\0';
    return out;
}

inline constexpr auto kWorkingDirectoryPathChars = Join("/", kWorkingDirectoryName);
inline constexpr auto kRecycleFolderPathChars = Join("/", kWorkingDirectoryName, "/", kRecycleFolderName);

}  // namespace working_directory_detail

// The working directory and the recycle folder as paths below the session
// folder: "/.CorvexaWorkingDirectory" and "/.CorvexaWorkingDirectory/#CorvRecycle".
inline constexpr const char* kWorkingDirectoryPath = working_directory_detail::kWorkingDirectoryPathChars.data();
inline constexpr const char* kRecycleFolderPath = working_directory_detail::kRecycleFolderPathChars.data();
