/* SPDX-License-Identifier: Apache-2.0 */
// Writing whole files so that a reader never sees a partial one.
#ifndef PIRLA_FILEWRITE_H
#define PIRLA_FILEWRITE_H

#include <stddef.h>
#include <stdint.h>

namespace Pirla {

// Writes the bytes to a new file beside szPath and renames it onto szPath
// (replacing a file that is there). On any failure nothing is left at szPath
// that was not there before, and the temporary file is removed. 0 on
// success, else the errno of the failure.
int WriteFileAtomically(const char* szPath, const uint8_t* pbyData, size_t uLen);

}  // namespace Pirla

#endif
