// Identifiers of the page's resources, shared by the resource script and the code.
#pragma once

#define IDD_BIOMETRIC_PAGE 101
#define IDI_ORV_SENSOR 1007

#define IDC_DEVICE_DESCRIPTION 1000
#define IDC_SERIAL_NUMBER 1001
#define IDC_VERSION_LINE 1002
#define IDC_LEGAL_NOTICE 1003
#define IDC_SENSOR_ICON 1004

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
