// One JSON object per line.
#include "json_line.h"

namespace updctl {

JsonLine::JsonLine(const char *event) : m_text(std::string("{\"event\":\"") + event + "\"") {}

JsonLine &JsonLine::str(const char *, const std::string &)
{
    return *this;
}

JsonLine &JsonLine::num(const char *, int64_t)
{
    return *this;
}

JsonLine &JsonLine::real(const char *, double)
{
    return *this;
}

JsonLine &JsonLine::flag(const char *, bool)
{
    return *this;
}

std::string JsonLine::text() const
{
    return m_text + "}";
}

void JsonLine::print(FILE *out) const
{
    std::fprintf(out, "%s\n", text().c_str());
    std::fflush(out);
}

std::string json_string(const std::string &bytes)
{
    return "\"" + bytes + "\"";
}

}  // namespace updctl
