// The linebank library: an indexed array of texts kept in a text file.
#include <stdio.h>

#include "OTModuleExport.h"
#include "TextArrayGui.h"
#include "TextArrayModule.h"

namespace {

const char kName[] = "NQ_TextArray";
const char kIdVersion[] = "1.1.1";
const char kAbout[] =
    "NQ_TextArray module v1.1.2\n"
    "An indexed array of texts, kept in a text file.\n"
    "The Index input picks the slot; Write and Clear act from the panel.";

// The identifier lives in the library's own buffer, formatted on every request.
char g_id[250];

const char* MakeId() {
    snprintf(g_id, sizeof g_id, "nqmods %s %s+", kName, kIdVersion);
    return g_id;
}

const OTModuleIdentity kIdentity = {
    kName,                              // name
    nullptr,                            // id: made by MakeId
    &MakeId,                            // make_id
    kAbout,                             // about
    2180,                               // sdk_version
    static_cast<int32_t>(0xFC8F4489u),  // magic
    true,                               // writes_flags
    0x100,                              // flags
    false,                              // version_before_index
};

}  // namespace

OT_EXPORT_MODULE(kIdentity, TextArrayModule, TextArrayGui)
