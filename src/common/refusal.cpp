#include "common/refusal.h"

#include "common/setup_log.h"
#include "platform/api.h"

void ReportRefusal(const char16_t* path, const char16_t* reason) {
  // In pieces, so that no buffer can cut the path or lose the reason.
  plat::WriteStandardError(u"refused \"");
  plat::WriteStandardError(path);
  plat::WriteStandardError(u"\": ");
  plat::WriteStandardError(reason);
  plat::WriteStandardError(u"\n");
  Log(u"refused \"%s\": %s", path, reason);
}
