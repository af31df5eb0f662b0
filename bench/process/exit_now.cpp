// SPDX-License-Identifier: MIT
// The child of the start benchmark: a static program that exits at once, so
// that what is measured is the start and the detection of the end.
int main() { return 0; }
