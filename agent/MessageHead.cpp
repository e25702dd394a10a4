/*
 * Formats the 20-character head of an outgoing page message from its numbers.
 */
#include "agent/MessageHead.h"

#include <cstdio>

std::string MessageHead(int code, int type, size_t field1, size_t field2, const char* groups)
{
    char head[64];
    std::snprintf(head, sizeof head, "%%%%%s%03d%02d%03zu%03zu", groups, code, type, field1, field2);
    return head;
}
