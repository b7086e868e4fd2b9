#include "hal/ProductStreamCaps.h"

// A product of ours is listed as, for example,
//   {0x1D6B, 0x3E20, 1, 7, ProductCapsAddMask, 0x800000, 0, 0},   // its capture Mic records
// A zero vendor ID marks an unused row, so an empty table still compiles.
const ProductStreamCaps g_Uac1ProductStreamCaps[] = {
    {0, 0, 0, 0, ProductCapsAddMask, 0, 0, 0},
};
const ULONG g_ulUac1ProductStreamCaps = ARRAYSIZE(g_Uac1ProductStreamCaps);

const ProductStreamCaps g_Uac2ProductStreamCaps[] = {
    {0, 0, 0, 0, ProductCapsAddMask, 0, 0, 0},
};
const ULONG g_ulUac2ProductStreamCaps = ARRAYSIZE(g_Uac2ProductStreamCaps);

VOID ApplyProductStreamCaps(const ProductStreamCaps* pRows, ULONG ulRows, USHORT usVendorId, USHORT usProductId,
                            ULONG ulDirection, ULONG ulStreamType, PStreamCapsRecord pRecord)
{
    for (ULONG ulIdx = 0; ulIdx < ulRows; ulIdx++) {
        const ProductStreamCaps& Row = pRows[ulIdx];
        if (Row.usVendorId == 0 || Row.usVendorId != usVendorId || Row.usProductId != usProductId ||
            Row.ulDirection != ulDirection ||
            (Row.ulStreamType != PRODUCT_CAPS_ANY_TYPE && Row.ulStreamType != ulStreamType)) {
            continue;
        }
        if (Row.Action == ProductCapsReplace) {
            RtlZeroMemory(pRecord, sizeof(*pRecord));
            pRecord->ulMask = Row.ulMask;
            pRecord->ulExtra = Row.ulExtra;
            pRecord->ulFeature = Row.ulFeature;
        } else {
            pRecord->ulMask |= Row.ulMask;
        }
    }
}
