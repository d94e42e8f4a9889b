// curarray<T>: a ragged array (N sub-arrays, each with its own length) kept in
// host memory and mirrored in the memory of one device, together with a device
// copy of the record so that a kernel reaches every sub-array through one
// pointer. The host drives every transfer.
#ifndef KORCURARRAY_HPP
#define KORCURARRAY_HPP

#include "korcu_constants.hpp"

#include <cstddef>
#include <type_traits>

namespace vedariv {

// The same layout serves on both sides: the record is copied between host and
// device as a whole. On the host, the three tables are host tables of N
// entries (devarrays holding device addresses) and devptr is the device copy.
// On the device copy, devptr and hostarrays are null and Narr and devarrays
// are device tables.
//
// Invariants kept by the operations: every length is 0 or more; a sub-array
// has host storage exactly when its length is positive, holding exactly
// Narr[i] elements; after a successful curarray_device_new or curarray_push a
// sub-array has device storage exactly when its length is positive and the
// device tables equal the host's.
//
// The destructor releases nothing, so locals may hold copies of a record (or
// of its device copy) and go out of scope freely; storage is released only by
// curarray_device_delete and curarray_free.
template <typename T>
class curarray {
    // Built for int only: any other type stops here rather than at link time.
    static_assert(std::is_same<T, int>::value,
                  "curarray<T> and the curarray_* operations are provided for T = int only");

public:
    int device = -1;                // device of the device side; -1 when none
    curarray<T>* devptr = nullptr;  // device copy of this record
    int N = 0;                      // number of sub-arrays
    int* Narr = nullptr;            // N lengths
    T** hostarrays = nullptr;       // N host blocks
    T** devarrays = nullptr;        // N device blocks (device addresses)

    KORCU_HD curarray() {}
    KORCU_HD ~curarray() {
        device = -1;
        devptr = nullptr;
        N = 0;
        Narr = nullptr;
        hostarrays = nullptr;
        devarrays = nullptr;
    }
};

static_assert(std::is_standard_layout<curarray<int>>::value && sizeof(curarray<int>) == 48,
              "curarray records are copied between host and device as raw bytes");

// The device copy's tables hold N entries in device memory and each
// sub-array's storage is device memory (or null); its devptr and hostarrays
// are null. The host backend's launches check all of them, as they check a
// pointer argument.
template <typename T>
struct device_record<curarray<T>> {
    static constexpr bool defined = true;
    template <typename Check>
    static bool held_pointers_valid(const curarray<T>& rec, Check check) {
        if (!check(rec.devptr, 0) || !check(rec.hostarrays, 0)) return false;
        if (rec.N <= 0) return check(rec.Narr, 0) && check(rec.devarrays, 0);
        const std::size_t n = std::size_t(rec.N);
        return check(rec.Narr, n * sizeof(int)) && check(rec.devarrays, n * sizeof(T*)) &&
               check.each(rec.devarrays, n);
    }
};

// Device length of a sub-array that a failed push left without device
// storage (unmirrored): its host data stay authoritative until a push
// completes it, so a pull keeps them, and a kernel's loop over the length
// sees no elements. Only push writes it; pull reads any negative device length
// this way, the lengths a kernel may set being 0 or more.
inline constexpr int curarray_unmirrored = -1;

// Statuses: 1 on success, a negative code per failure as listed below. The
// operations that move data select the record's device for the calling thread
// and restore the previously current one before they return.

// Sets up N empty sub-arrays on the host, recording `device`. A record that
// already has storage has its device and host storage released first. -1 null
// record, -2 negative N (nothing changed), -3 a table allocation failed
// (record left empty: N 0, tables null, device -1), -4 the old device side
// could not be released (nothing changed).
template <typename T>
int curarray_host_init(curarray<T>* rec, int device, int N);

// Builds the device side from the host side on the current device, which
// becomes the record's device; an existing device side is released first.
// Either the whole device side is built or none is: on a failed allocation
// (-3) or copy (-4) everything allocated here is released and the record is
// left host-only (device -1, devptr and every devarrays entry null), with the
// runtime's error left pending for the caller. -1 null record or unusable host
// tables, -2 the old device side could not be released (nothing changed).
template <typename T>
int curarray_device_new(curarray<T>* rec);

// Changes the length of sub-array `index` on the host: growing keeps the
// elements and zeroes the new ones, shrinking keeps the leading ones, a length
// of 0 or less releases the storage. The device side is not touched. 1 when
// done (or the length is already `length`), -1 null record or no tables,
// -2 index outside [0, N), -3 allocation failed (sub-array unchanged).
template <typename T>
int curarray_resize(curarray<T>* rec, int index, int length);

// Makes the device side equal to the host side: sub-arrays whose length or
// storage differ get new device storage, every non-empty one is copied, then
// the tables and the record are uploaded. A device copy built for another N is
// released and rebuilt on the record's device. Ends with the error trap
// "curarray_push cuda error:".
// -1 null record or unusable host tables, -2 no device side (nothing changed,
// no runtime call), -3 reading the device side failed (nothing changed),
// -4 host temporaries could not be allocated (for -3 and -4 the device side
// still holds what it held, and a pull brings that back), -5 a sub-array
// allocation failed, -6 an element copy or the record copy failed (for -5
// and -6 each sub-array whose allocation or copy failed is left unmirrored,
// the others are mirrored; the next push retries), -7 a table upload failed
// (the device side is released; the record is host-only), -8 rebuilding for
// a changed N failed (host-only).
template <typename T>
int curarray_push(curarray<T>* rec);

// Makes the host side equal to the device side: the host takes the device's
// storage pointers, replaces the host storage of sub-arrays whose length
// differs (old contents discarded) and copies every sub-array that has storage
// on both sides. Error traps "dbg1", "dbg2", "dbg3" and "<i> dbg <length>".
// -1 null record or unusable host tables, -2 no device side, -3 reading the
// device side failed, -4 host temporaries could not be allocated, -5 the
// device copy has another N (all four: nothing changed), -6 a host allocation
// failed (that sub-array is left with length 0 and no host storage), -7 an
// element copy failed (elements not reliable), -8 a sub-array is unmirrored
// after a failed push: its host length and elements are kept, every other
// sub-array is pulled. Where several apply, the first sub-array's code.
template <typename T>
int curarray_pull(curarray<T>* rec);

// Releases the device side (the storage named by the host's devarrays, the
// device tables and the device copy); host lengths and data stay, device
// becomes -1 and devptr null. 1 also when there is no device side; -1 null
// record; -2 the device copy could not be read (nothing released, so the call
// can be repeated).
template <typename T>
int curarray_device_delete(curarray<T>* rec);

// Releases the device side and the host side, leaving the record empty
// (device -1, N 0, tables null). -1 null record; -2 the device copy could not
// be read: everything else is released, but its two device tables are lost.
template <typename T>
int curarray_free(curarray<T>* rec);

// Self-test kernel: a grid-stride loop over sub-arrays; element j of each
// sub-array is set to j, each sub-array by one thread.
KORCU_KERNEL void test_korcurarray1_kf1(curarray<int>* q);
// Self-test: builds, resizes, pushes, pulls and fills a 100-sub-array record
// and prints the lengths of the first five sub-arrays twice.
void test_korcurarray1();

// The library provides the operations for int.
extern template int curarray_host_init<int>(curarray<int>*, int, int);
extern template int curarray_device_new<int>(curarray<int>*);
extern template int curarray_resize<int>(curarray<int>*, int, int);
extern template int curarray_push<int>(curarray<int>*);
extern template int curarray_pull<int>(curarray<int>*);
extern template int curarray_device_delete<int>(curarray<int>*);
extern template int curarray_free<int>(curarray<int>*);

}  // namespace vedariv

#endif  // KORCURARRAY_HPP
