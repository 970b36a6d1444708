// The one line a run prints when it refuses to act on a path that is not what
// its name says (a link, a file outside the product's folder, another
// program's type library): "refused "<path>": <reason>".
#pragma once

// The line goes to standard error whole, whatever the path's length or
// characters, and to the setup log.
void ReportRefusal(const char16_t* path, const char16_t* reason);
