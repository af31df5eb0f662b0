// SPDX-License-Identifier: MIT
#pragma once

// Marks every descriptor above 2 that the supervisor inherited close-on-exec,
// so that no job server receives them: an open file may hold a secret, and
// the write end of a launcher's pipe would keep the launcher waiting for an
// end of file for as long as any job server runs. The supervisor itself may
// go on using them.
void keep_inherited_descriptors_from_job_servers();
