// The files a patch names, as the renderer resolves them: what `othost
// render -j` needs to know to keep patches that share a file from running at
// the same time. Read-only: it loads each deliverable to read its pin table
// (as `othost info` does) but opens no instance and touches no file.
#ifndef OTHOST_RENDER_PATCH_FILES_H
#define OTHOST_RENDER_PATCH_FILES_H

#include <map>
#include <string>
#include <vector>

#include "othost/library.h"
#include "render/patch.h"

namespace othost::render {

// Pin tables of the deliverables read so far, by library path, so that many
// patches of the same deliverables read each table once.
using PinTables = std::map<std::string, std::vector<PinInfo>>;

// The files `patch` names, resolved against its folder the way the renderer
// and the host resolve them (relative names against the patch's folder, or
// the current folder when it has none; lexically normalised):
// - every text a module's DSP text pin takes: its default when no "set"
//   gives the pin a value before open, and every value under "set", "panel"
//   and in the timed changes "at" (file names such as linebank's File Name
//   and diskvoice's Wave File in);
// - the files of its "wav" sources;
// - its record file, unless `output` replaces it (then `output`, when it is
//   not "-").
// A deliverable that cannot be loaded adds nothing (building the patch will
// fail on it anyway). Names may repeat.
std::vector<std::string> PatchFiles(const Patch& patch, const std::vector<std::string>& plugin_dirs,
                                    const std::string& output, PinTables* tables);

// The library of the deliverable `name`: NAME.so in the first of `folders`
// that holds one; empty when none does.
std::string FindDeliverable(const std::string& name, const std::vector<std::string>& folders);
// The library a module entry names: a path (relative to the patch's folder)
// or a deliverable found in `plugin_dirs`; lexically normalised, empty when
// no folder holds the deliverable.
std::string LibraryPath(const Patch& patch, const ModuleEntry& entry, const std::vector<std::string>& plugin_dirs);

}  // namespace othost::render

#endif  // OTHOST_RENDER_PATCH_FILES_H
