// Handing memory that the program has freed back to the system. The heap keeps
// what start-up used and let go (decoding the page and the icon, the first
// reads of the state and the browser's preferences) for later use, and at
// rest it would stay counted against the window. Waits for nothing: a walk
// over the heap's free lists, a few milliseconds.
#pragma once

namespace quillaven {

void release_free_memory();

}  // namespace quillaven
