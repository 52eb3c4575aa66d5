// The asset tree: every file under the root, keyed by its install path,
// checked against the key and document rules, as base64 payloads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarninfra::assets {

struct Asset {
  std::string key;      // path relative to the root, '/'-separated
  std::string payload;  // standard base64 of the file's bytes, one line
};

// Every file under root, sorted by key in code-point order. Throws
// std::runtime_error naming the file and the rule it breaks.
std::vector<Asset> collect(const std::filesystem::path& root);

// Why `key` cannot be an install path, or empty if it can.
std::string key_fault(const std::string& key);

// Why `bytes` cannot be a carried document, or empty if it can.
std::string document_fault(const std::string& bytes);

std::string base64(const std::string& bytes);

}  // namespace tarninfra::assets
