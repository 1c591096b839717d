/* SPDX-License-Identifier: Apache-2.0 */
/* A program that does not load libkel.so: what the counter must refuse. */
int main(void) { return 0; }
