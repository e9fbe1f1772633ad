#pragma once
// A POST whose body is a JSON document, as the cloud models and the fal queue take it.
#include <expected>
#include <string>

#include "base/json.h"
#include "settings/http_client.h"

namespace kv {

// Method POST, the address, the headers followed by "Content-Type: application/json", and the body written
// compactly. The error is the writer's text (a string that is not UTF-8).
std::expected<HttpRequest, std::string> json_post(std::string url, HttpHeaders headers, const json::Json& body);

}  // namespace kv
