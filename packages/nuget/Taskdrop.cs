// taskdrop for .NET hosts: SaveFile through P/Invoke.
//
// The library is found by name: taskdrop.dll (the package's runtimes/win-x86
// or win-x64 file, or one beside the program) on Windows; on Linux the
// package's libtaskdrop.so or one on the library path, and failing that
// libtaskdrop.so.1, which is all that the libtaskdrop1 Debian package holds.
using System;
using System.Runtime.InteropServices;

namespace Taskdrop
{
    /// <summary>What a call returns.</summary>
    public enum SaveResult
    {
        /// <summary>The file was created, written and closed.</summary>
        Written = 0,
        /// <summary>A file already had the name; call again a little later.</summary>
        NameTaken = 1,
        /// <summary>A step failed (missing folder, no access, disk full).</summary>
        Failed = 2,
    }

    public static class TaskDrop
    {
        // StdCall is 32-bit Windows' convention; other platforms have one
        // convention and ignore it. Ansi: the process's ANSI code page on
        // Windows, UTF-8 elsewhere. A null string is an empty text.
        [DllImport("taskdrop", EntryPoint = "SaveFile", ExactSpelling = true,
                   CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
        static extern int SaveByName(int field1, string field2, string field3, double field4,
                                     double field5, double field6, double field7, int field8,
                                     string folder, string field9);

        [DllImport("libtaskdrop.so.1", EntryPoint = "SaveFile", ExactSpelling = true,
                   CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
        static extern int SaveBySoname(int field1, string field2, string field3, double field4,
                                       double field5, double field6, double field7, int field8,
                                       string folder, string field9);

        // Set once "taskdrop" was not found but libtaskdrop.so.1 was.
        static volatile bool bySoname;

        /// <summary>Writes one task file into <paramref name="folder"/>, which must
        /// exist.</summary>
        /// <exception cref="ArgumentException">A text holds a NUL character (the
        /// library would see it cut there); nothing is written.</exception>
        public static SaveResult SaveFile(int field1, string field2, string field3,
                                          double field4, double field5, double field6,
                                          double field7, int field8, string folder,
                                          string field9)
        {
            CheckText(field2, "field2");
            CheckText(field3, "field3");
            CheckText(folder, "folder");
            CheckText(field9, "field9");
            if (!bySoname)
            {
                try
                {
                    return (SaveResult)SaveByName(field1, field2, field3, field4, field5,
                                                  field6, field7, field8, folder, field9);
                }
                catch (DllNotFoundException notFound)
                {
                    try
                    {
                        SaveResult result = (SaveResult)SaveBySoname(
                            field1, field2, field3, field4, field5, field6, field7, field8,
                            folder, field9);
                        bySoname = true;
                        return result;
                    }
                    catch (DllNotFoundException)
                    {
                        throw notFound;
                    }
                }
            }
            return (SaveResult)SaveBySoname(field1, field2, field3, field4, field5, field6,
                                            field7, field8, folder, field9);
        }

        static void CheckText(string text, string name)
        {
            if (text != null && text.IndexOf('\0') >= 0)
                throw new ArgumentException(name + " holds a NUL character", name);
        }
    }
}
