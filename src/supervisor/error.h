#pragma once
// What every supervisor operation can fail with; message() is the text the interface shows unchanged.
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace kv {

namespace supervisor_error {

// The manifests folder, or one file in it, could not be read; `source` is the system's text (or that the
// file is not UTF-8).
struct ManifestDir {
    std::string dir;
    std::string source;
};
struct ManifestParse {
    std::string path;
    json::Error source;
};
struct DuplicateId {
    std::string id;
};
struct ServiceWithoutStart {
    std::string id;
};
struct UnknownDependency {
    std::string id;
    std::string dependency;
};
struct DependencyCycle {
    std::vector<std::string> ids;  // every component left unplaced, in list order
};
struct UnknownComponent {
    std::string id;
};
struct NotAService {
    std::string id;
};
struct Spawn {
    std::string id;
    std::string cmd;
    std::string source;
};
struct Stop {
    std::string id;
    std::string source;
};

}  // namespace supervisor_error

struct SupervisorError {
    std::variant<supervisor_error::ManifestDir, supervisor_error::ManifestParse, supervisor_error::DuplicateId,
                 supervisor_error::ServiceWithoutStart, supervisor_error::UnknownDependency,
                 supervisor_error::DependencyCycle, supervisor_error::UnknownComponent, supervisor_error::NotAService,
                 supervisor_error::Spawn, supervisor_error::Stop>
        value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    std::string message() const;
};

}  // namespace kv
