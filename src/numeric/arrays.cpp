// numeric/arrays.cpp: allocation, release, fills and copies of one-based arrays (arrays.h).
#include "numeric/arrays.h"

#include <cstddef>
#include <new>

#include "numeric/check.h"

#if defined(__SANITIZE_ADDRESS__)
#define KNOTWISE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KNOTWISE_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef KNOTWISE_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A matrix is one allocation: its row-pointer tables, then its rows one after the other. Under
// AddressSanitizer each row is followed by a red zone that is poisoned, so that a read past
// the end of a row (or before its element 0) is reported as when every row was an allocation
// of its own; elsewhere the rows lie end to end.
#ifdef KNOTWISE_ADDRESS_SANITIZER
constexpr std::size_t kRedZone = 32;  // bytes, a multiple of the sanitizer's 8-byte granule
constexpr std::size_t kGranule = 8;
#else
constexpr std::size_t kRedZone = 0;
constexpr std::size_t kGranule = 1;
#endif

std::size_t round_up(std::size_t bytes, std::size_t to) {
    return (bytes + to - 1) / to * to;
}

// Bytes a row of count elements of T takes in the block, its red zone included.
template <typename T>
std::size_t row_bytes(std::size_t count) {
    return round_up(count * sizeof(T), kGranule) + kRedZone;
}

// Hands out the rows of one block in order, poisoning each row's red zone.
class RowCarver {
   public:
    RowCarver(unsigned char* block, std::size_t tables) : next_(block + tables) {
        // A red zone after the tables too: a read before row 1's element 0 lands there.
        poison(next_, kRedZone);
        next_ += kRedZone;
    }
    template <typename T>
    T* row(std::size_t count) {
        T* r = reinterpret_cast<T*>(next_);
        const std::size_t used = count * sizeof(T);
        const std::size_t bytes = row_bytes<T>(count);
        poison(next_ + used, bytes - used);
        next_ += bytes;
        return r;
    }

   private:
    static void poison(unsigned char* at, std::size_t bytes) {
#ifdef KNOTWISE_ADDRESS_SANITIZER
        ASAN_POISON_MEMORY_REGION(at, bytes);
#else
        (void)at;
        (void)bytes;
#endif
    }
    unsigned char* next_;
};

// Room for the tables (rounded up so that the rows that follow are aligned for doubles) and
// rows of the given bytes; a failed allocation stops the program with the size asked for.
unsigned char* block_of(std::size_t tables, std::size_t rows) {
    const std::size_t bytes = round_up(tables, alignof(double)) + kRedZone + rows;
    void* block = ::operator new[](bytes, std::nothrow);
    return checked_allocation(static_cast<unsigned char*>(block), bytes);
}

// Rows 1..n of sizes(i) + 1 elements of T each, behind a table of n + 1 row pointers.
template <typename T, typename Size>
T** rows_in_one_block(int n, Size sizes) {
    const std::size_t tables =
        round_up((static_cast<std::size_t>(n) + 1) * sizeof(T*), alignof(double));
    std::size_t rows = 0;
    for (int i = 1; i <= n; i++) {
        rows += row_bytes<T>(static_cast<std::size_t>(sizes(i)) + 1);
    }
    unsigned char* block = block_of(tables, rows);
    T** table = reinterpret_cast<T**>(block);
    RowCarver carver(block, tables);
    table[0] = nullptr;
    for (int i = 1; i <= n; i++) {
        table[i] = carver.row<T>(static_cast<std::size_t>(sizes(i)) + 1);
    }
    return table;
}

void release_block(void* block) {
    ::operator delete[](block);
}

}  // namespace

double* myVector(int n) {
    double* tmp_vec = checked_allocation(new (std::nothrow) double[n + 1], n + 1);
    return tmp_vec;
}

int* myIvector(int n) {
    int* tmp_vec = checked_allocation(new (std::nothrow) int[n + 1], n + 1);
    return tmp_vec;
}

double** myMatrix(int n, int m) {
    return rows_in_one_block<double>(n, [m](int) { return m; });
}

double** myMatrix2(int n, const int* sizes) {
    return rows_in_one_block<double>(n, [sizes](int i) { return sizes[i]; });
}

double*** myMatrix3(int n, const int* sizes) {
    // The table of blocks, each block's table of rows, then every block's rows.
    std::size_t tables = (static_cast<std::size_t>(n) + 1) * sizeof(double**);
    std::size_t rows = 0;
    for (int i = 1; i <= n; i++) {
        const std::size_t s = static_cast<std::size_t>(sizes[i]);
        tables += (s + 1) * sizeof(double*);
        rows += s * row_bytes<double>(s + 1);
    }
    tables = round_up(tables, alignof(double));
    unsigned char* block = block_of(tables, rows);
    double*** blocks = reinterpret_cast<double***>(block);
    double** rowTables = reinterpret_cast<double**>(blocks + n + 1);
    RowCarver carver(block, tables);
    blocks[0] = nullptr;
    for (int i = 1; i <= n; i++) {
        const int s = sizes[i];
        blocks[i] = rowTables;
        rowTables += s + 1;
        blocks[i][0] = nullptr;
        for (int j = 1; j <= s; j++) {
            blocks[i][j] = carver.row<double>(static_cast<std::size_t>(s) + 1);
        }
    }
    return blocks;
}

int** myImatrix(int n, int m) {
    return rows_in_one_block<int>(n, [m](int) { return m; });
}

int** myImatrix2(int n, const int* sizes) {
    return rows_in_one_block<int>(n, [sizes](int i) { return sizes[i]; });
}

void deleteMatrix(double** A, int /*n*/) {
    release_block(A);
}

void deleteMatrix(int** A, int /*n*/) {
    release_block(A);
}

void deleteMatrix3(double*** A, int /*n*/, const int* /*sizes*/) {
    release_block(A);
}

void deleteVector(double* v) {
    delete[] v;
}

void deleteVector(int* v) {
    delete[] v;
}

void set_v_to_a(double* v, double value, int n) {
    for (int i = 1; i <= n; i++) {
        v[i] = value;
    }
}

void set_A_to_a(double** A, double value, int n, int m) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= m; j++) {
            A[i][j] = value;
        }
    }
}

void set_A_to_a3(double** A, double value, int n, const int* sizes) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= sizes[i]; j++) {
            A[i][j] = value;
        }
    }
}

void copy_va_to_vb(const double* a, double* b, int n) {
    for (int i = 1; i <= n; i++) {
        b[i] = a[i];
    }
}

void copy_A_to_B(const double* const* A, double** B, int n, int m) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= m; j++) {
            B[i][j] = A[i][j];
        }
    }
}

void copy_A_to_B3(const double* const* A, double** B, int n, const int* sizes) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= sizes[i]; j++) {
            B[i][j] = A[i][j];
        }
    }
}
