#pragma once

namespace brisel::shell {

// When the program runs from the folder of its image (mounted or unpacked: its own file in
// <folder>/usr/bin and the WebKit it loaded in <folder>/usr/lib), makes that WebKit find the
// image's helper processes and injected bundle, whoever started the program: AppRun, or a user
// who runs the unpacked program directly. Does nothing elsewhere (an installed package).
// Call before the first web view exists.
void UseImageWebKitHelpers();

}  // namespace brisel::shell
