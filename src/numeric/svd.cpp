// numeric/svd.cpp: singular value decomposition (svd.h).
#include "numeric/svd.h"

int Warning = 0;

void svdcmp(double**, double*, double**, int, int) {}
