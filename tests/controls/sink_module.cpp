// A module built only for the tests: audio inputs that accept a connection and
// do nothing, so that a module's outputs count as connected.
#include "OTModuleExport.h"
#include "OTModule_base.h"

namespace {

class SinkModule : public OTModule_base {
public:
    SinkModule(HostCallback callback, void* host_data) : OTModule_base(callback, host_data) {}

    // One declared input; the host repeats it as often as a test asks.
    bool GetPinProperties(int number, OTPinProperties* p) override {
        if (number != 0) return false;
        p->direction = DR_IN;
        p->datatype = DT_AUDIO;
        p->name = "In";
        p->flags = IO_REPEAT_LAST;
        return true;
    }
};

const OTModuleIdentity kIdentity = {
    "control_sink", "control_sink", nullptr, "Test sink.", 2080, 0x51510001, false, 0, false,
};

}  // namespace

OT_EXPORT_MODULE(kIdentity, SinkModule, ot::NoGui)
