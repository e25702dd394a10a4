#pragma once
#include <cstddef>
#include <string>

// The 20-character head of a message to the page: "%%", the three digit
// groups (most messages "0101000"), the code, the type and the start positions
// of field 1 and field 2 (20 is right after the head, 0 means no field).
// For heads whose field positions depend on the text sent; a head with fixed
// positions stays a literal where it is sent.
std::string MessageHead(int code, int type, size_t field1, size_t field2, const char* groups = "0101000");
