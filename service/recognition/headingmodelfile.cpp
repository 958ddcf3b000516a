/*
 * Resolves the model path from the running executable's own location, read through Linux's /proc.
 */
#include "headingmodelfile.h"

#include <filesystem>

namespace aiservice {

std::string HeadingModelFile::defaultPath()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // Where the link cannot be read, the working directory stands in.
    const std::filesystem::path folder = error ? std::filesystem::current_path(error) : program.parent_path();
    return (folder / ".." / "share" / "npdfaibookmark" / "heading-model.ubj").lexically_normal().string();
}

} // namespace aiservice
