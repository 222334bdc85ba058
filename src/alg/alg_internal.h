// alg_internal: small vector helpers shared by the detection files of src/alg.
#pragma once

// 1 when any of the n bytes is non-zero.
int alg_any_nonzero(const unsigned char* p, int n);
// Sets n ints to v.
void alg_fill_ints(int* p, int n, int v);
